# Makes one launch script from res/run.bat.in:
#   cmake -DTEMPLATE=run.bat.in -DOUTPUT=run_pasc.bat -DNAME=Pascal -DKIND=pascal
#         -DPROGRAMS=BIN/TURBO.EXE,TURBO.EXE,BIN/BP.EXE -DICONV=/usr/bin/iconv
#         -P launch-script.cmake
# PROGRAMS are the files the script looks for in the environment's folder, in
# order, separated by commas, with / between folders.
cmake_minimum_required(VERSION 3.20)  # "@NAME@" is text, not a variable
file(READ "${TEMPLATE}" text)
# The template's own notes go.
string(REGEX REPLACE "(^|\n)##[^\n]*" "" text "${text}")
string(REGEX REPLACE "^\n+" "" text "${text}")

string(TOUPPER "${KIND}" folder)
set(folders "")
set(find "")
set(starts "")
set(list "")
set(index 0)
string(REPLACE "," ";" programs "${PROGRAMS}")
foreach(program IN LISTS programs)
  string(REPLACE "/" "\\" dos "${program}")
  get_filename_component(part "${program}" DIRECTORY)
  if(part)
    string(REPLACE "/" "\\" part "${part}")
    set(where "C:\\${folder}\\${part}")
  else()
    set(where "C:\\${folder}")
  endif()
  # The environment's folders on PATH, each once, in the order first met.
  list(FIND folders "${where}" seen)
  if(seen EQUAL -1)
    list(APPEND folders "${where}")
  endif()
  string(APPEND find "if exist C:\\${folder}\\${dos} goto ide${index}\n")
  string(APPEND starts ":ide${index}\ncd ${where}\nD:\nC:\\${folder}\\${dos}\nexit\n")
  string(APPEND list "echo    ${dos}\n")
  math(EXPR index "${index} + 1")
endforeach()

string(REPLACE "@FIND@\n" "${find}" text "${text}")
string(REPLACE "@STARTS@\n" "${starts}" text "${text}")
string(REPLACE "@LIST@\n" "${list}" text "${text}")
list(JOIN folders ";" path)
string(REPLACE "@PATH@" "${path}" text "${text}")
string(REPLACE "@NAME@" "${NAME}" text "${text}")
string(REPLACE "@KIND@" "${KIND}" text "${text}")
string(REPLACE "@FOLDER@" "${folder}" text "${text}")
if(text MATCHES "@[A-Z]+@")
  message(FATAL_ERROR "${TEMPLATE}: a placeholder is left: ${CMAKE_MATCH_0}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}.utf-8" "${text}")
# Every character must exist in code page 866: iconv fails on one that does not.
execute_process(COMMAND "${ICONV}" -f UTF-8 -t CP866 "${OUTPUT}.utf-8"
                OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
file(REMOVE "${OUTPUT}.utf-8")
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${TEMPLATE}: not all of it is in code page 866")
endif()
