# Turns the bridge program image into a C++ source holding `FirmwareImage` (8,192 bytes).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
if(NOT bytes EQUAL 8192)
  message(FATAL_ERROR "Bridge program image ${INPUT} holds ${bytes} bytes; it must hold 8192")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT} at build time. Do not edit.\n"
"#include \"firmware/firmware_image.h\"\n\n"
"const UCHAR FirmwareImage[FIRMWARE_IMAGE_SIZE] = {\n    ${body}\n};\n")
