# The built-in CMYK output profile (zlib-compressed), made by resources/cmyk/MakeCMYKProfile.cpp.
if(COMMAND qm_embed)
  qm_embed(qm_icc_cmyk_z ${CMAKE_CURRENT_SOURCE_DIR}/resources/cmyk/QuillmarkCMYK.icc.z)
endif()
