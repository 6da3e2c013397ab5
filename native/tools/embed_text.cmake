# Writes a C++ source that holds one text file as a string and its length, for the program to
# use as it is (the page's bridge script):
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=shell/x.h -DNAMESPACE=korvo::shell -DNAME=kText
#         -P embed_text.cmake
# The header declares `extern const char NAME[]` and `extern const size_t NAMESize`.
foreach(var INPUT OUTPUT HEADER NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text: ${var} is not set")
  endif()
endforeach()
file(READ "${INPUT}" text)
# The text goes in as a raw string literal, which ends at the first `)korvo_text"`.
set(delimiter "korvo_text")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_text: ${INPUT} holds the literal's end \")${delimiter}\"\"")
endif()
file(SIZE "${INPUT}" size)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_text.cmake; not edited by hand.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "const char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";\n"
  "const size_t ${NAME}Size = ${size};\n"
  "static_assert(sizeof ${NAME} == ${size} + 1, \"the text is embedded whole\");\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
