@echo off
rem The launcher starts the emulator on this script, which is then
rem the only argument. No redirection signs in these lines: the shell
rem acts on them even in remarks.
rem The emulator mounts the folder holding this script as drive C:.
rem The Basic environment lives in the folder basic beside it.
C:
if exist C:\BASIC\START.BAT goto own
if exist C:\BASIC\QB.EXE goto ide0
if exist C:\BASIC\QBASIC.EXE goto ide1
goto missing
:own
cd \BASIC
call START.BAT
exit
:ide0
cd \BASIC
QB.EXE
exit
:ide1
cd \BASIC
QBASIC.EXE
exit
:missing
cls
echo.
echo The Basic environment is not installed.
echo.
echo Copy it into the folder "basic" in the launcher's "res" folder,
echo so that one of these files exists:
echo   res\basic\QB.EXE
echo   res\basic\QBASIC.EXE
echo   res\basic\START.BAT (a start script of your own)
echo.
echo Press any key to close this window.
pause > NUL
exit
