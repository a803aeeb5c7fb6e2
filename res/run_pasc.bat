@echo off
rem The launcher starts the emulator on this script, which is then
rem the only argument. No redirection signs in these lines: the shell
rem acts on them even in remarks.
rem The emulator mounts the folder holding this script as drive C:.
rem The Pascal environment lives in the folder pascal beside it.
C:
if exist C:\PASCAL\START.BAT goto own
if exist C:\PASCAL\BIN\TURBO.EXE goto ide0
if exist C:\PASCAL\TURBO.EXE goto ide1
if exist C:\PASCAL\BIN\BP.EXE goto ide2
goto missing
:own
cd \PASCAL
call START.BAT
exit
:ide0
cd \PASCAL\BIN
TURBO.EXE
exit
:ide1
cd \PASCAL
TURBO.EXE
exit
:ide2
cd \PASCAL\BIN
BP.EXE
exit
:missing
cls
echo.
echo The Pascal environment is not installed.
echo.
echo Copy it into the folder "pascal" in the launcher's "res" folder,
echo so that one of these files exists:
echo   res\pascal\BIN\TURBO.EXE
echo   res\pascal\TURBO.EXE
echo   res\pascal\BIN\BP.EXE
echo   res\pascal\START.BAT (a start script of your own)
echo.
echo Press any key to close this window.
pause > NUL
exit
