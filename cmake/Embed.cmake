# Compiles binary resources into quillmark_core as byte arrays.
# qm_embed(<symbol> <file>) defines `extern const unsigned char <symbol>[]` and
# `extern const unsigned long <symbol>_size` in a generated source.
function(qm_embed symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${symbol}.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(text "// Generated from ${symbol}; do not edit.\nextern const unsigned char ${symbol}[] = {\n${bytes}\n};\nextern const unsigned long ${symbol}_size = ${size};\n")
  # Rewritten only when the bytes change, so an unchanged resource causes no rebuild.
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT "${old}" STREQUAL "${text}")
    file(WRITE ${out} "${text}")
  endif()
  target_sources(quillmark_core PRIVATE ${out})
endfunction()

qm_embed(qm_icc_srgb ${CMAKE_CURRENT_SOURCE_DIR}/resources/icc/sRGB.icc)
qm_embed(qm_icc_adobergb ${CMAKE_CURRENT_SOURCE_DIR}/resources/icc/compatibleWithAdobeRGB1998.icc)
