# cmake -DOUT=<file> -DIN=<file> -DIN2=<file> -P concat.cmake: OUT = IN then IN2.
file(READ ${IN} first)
file(READ ${IN2} second)
file(WRITE ${OUT} "${first}\n${second}")
