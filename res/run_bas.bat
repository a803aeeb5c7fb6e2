@echo off
rem The launcher starts the emulator on this script, which is then
rem the only argument. No redirection signs in these lines: the shell
rem acts on them even in remarks. This file is in code page 866 with
rem DOS line endings, as DOS reads it.
rem The emulator mounts the folder holding this script as drive C:.
rem The Basic environment lives in the folder basic beside it and is
rem only read.
rem Each user's work goes in the folder DOSWORK in their home, drive D:,
rem made on first use. The home itself is a drive only while that
rem folder is made and looked for, so the environment sees nothing else
rem of it. Once the two drives are made, secure mode refuses mount,
rem imgmount and boot: the environment, START.BAT included, gets no other.
rem Code page 866 with the Russian keys: Latin first, left Alt with
rem right Shift switches to Cyrillic, left Alt with left Shift back.
keyb ru 866 > NUL
mount W ~ > NUL
md W:\DOSWORK > NUL
mount D ~/DOSWORK > NUL
rem What stands in the way, if anything: no folder (the home takes no
rem writing); one that DOS finds and the mount does not, as only DOS
rem ignores case (doswork); or one that takes no writing (read-only or
rem full): the batch file written there says ready only if its text
rem reached the disk. A name tested here is a folder's or a drive's own,
rem never NUL inside it: DOSBox 0.75 finds X:\ANY\NUL in any folder,
rem there or not, where 0.74 finds it only in one that is there.
set WORK=nohome
if exist W:\DOSWORK set WORK=othercase
if exist D:\. set WORK=readonly
mount -u W > NUL
md D:\TEMP > NUL
echo set WORK=ready> D:\~WRITE.BAT
if exist D:\TEMP if exist D:\~WRITE.BAT call D:\~WRITE.BAT
del D:\~WRITE.BAT > NUL
config -securemode > NUL
goto %WORK%
:ready
set WORK=
set TEMP=D:\TEMP
set TMP=D:\TEMP
path Z:\;C:\BASIC
if exist C:\BASIC\START.BAT goto own
if exist C:\BASIC\QB.EXE goto ide0
if exist C:\BASIC\QBASIC.EXE goto ide1
goto missing
rem Each start leaves C: in the environment's folder and makes the
rem work folder the current drive and folder.
:own
cd C:\BASIC
D:
call C:\BASIC\START.BAT
exit
:ide0
cd C:\BASIC
D:
C:\BASIC\QB.EXE
exit
:ide1
cd C:\BASIC
D:
C:\BASIC\QBASIC.EXE
exit
:nohome
cls
echo.
echo  Не удалось создать папку DOSWORK в вашей домашней папке.
echo  Ученику: позовите учителя.
echo  Учителю: у ученика должно быть право записи в свою домашнюю папку.
echo.
echo  The folder DOSWORK could not be made in your home folder.
echo  Student: please ask your teacher.
echo  Teacher: the student must be able to write to their home folder.
goto close
:othercase
cls
echo.
echo  В вашей домашней папке есть папка doswork (или DosWork): её имя
echo  должно быть написано заглавными буквами.
echo  Ученику: переименуйте её в DOSWORK и запустите программу снова
echo  или позовите учителя.
echo  Учителю: переименуйте папку doswork ученика в DOSWORK.
echo.
echo  Your home folder holds a folder doswork (or DosWork): its name must be
echo  written in capitals.
echo  Student: rename it to DOSWORK and start the program again, or ask your
echo  teacher.
echo  Teacher: rename the student's folder doswork to DOSWORK.
goto close
:readonly
cls
echo.
echo  В вашу папку DOSWORK ничего нельзя записать: она доступна только
echo  для чтения, или на диске нет места.
echo  Ученику: позовите учителя.
echo  Учителю: у ученика должно быть право записи в папку DOSWORK
echo  и свободное место на диске (проверьте квоту).
echo.
echo  Nothing can be written to your folder DOSWORK: it is read-only,
echo  or the disk is full.
echo  Student: please ask your teacher.
echo  Teacher: the student must be able to write to DOSWORK and have free
echo  space on the disk (check the quota).
goto close
:missing
cls
echo.
echo  Среда Basic не установлена.
echo  Ученику: позовите учителя.
echo  Учителю: соберите пакет среды командой loader-package-environment
echo  и установите его или скопируйте среду в папку basic в папке res
echo  программы (при установке из пакета - /usr/lib/loader/res/basic).
echo  В этой папке должен быть один из файлов:
echo.
echo    QB.EXE
echo    QBASIC.EXE
echo    START.BAT (свой сценарий запуска / a start script of your own)
echo.
echo  The Basic environment is not installed.
echo  Student: please ask your teacher.
echo  Teacher: make a package of the environment with loader-package-environment
echo  and install it, or copy the environment into the folder basic in the
echo  launcher's res folder (/usr/lib/loader/res/basic for the package).
echo  One of the files above must be in that folder.
goto close
:close
echo.
echo  Нажмите любую клавишу, чтобы закрыть окно.
echo  Press any key to close this window.
pause > NUL
exit
