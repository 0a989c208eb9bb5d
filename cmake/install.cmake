# The installation, laid out as the field's tools are: epsfilter in bin/, the
# filter modules and the kernel library in a library folder of their own
# (lib/zreps, where an installed epsfilter looks for them), the ABI header and
# a pkg-config file for other hosts, and the manual page; libzreps in lib/
# with its header, its Python package and its gdk-pixbuf loader.
if(WIN32 OR ZREPS_FUZZ OR NOT TARGET epsfilter)
  return()
endif()

set(ZREPS_INSTALL_MODULE_DIR lib/${EPSFILTER_MODULE_SUBDIR})

install(TARGETS epsfilter RUNTIME DESTINATION bin)
install(TARGETS ZRBASE32 ZREPSF32 LIBRARY DESTINATION ${ZREPS_INSTALL_MODULE_DIR}
                                   RUNTIME DESTINATION ${ZREPS_INSTALL_MODULE_DIR})
# The second module and the siblings are installed when they were built; a
# host without them still works.
foreach(module IN ITEMS ZREPSX32 ZRTIFF32 ZRWMFF32)
  if(TARGET ${module})
    install(TARGETS ${module} OPTIONAL LIBRARY DESTINATION ${ZREPS_INSTALL_MODULE_DIR}
                                       RUNTIME DESTINATION ${ZREPS_INSTALL_MODULE_DIR})
  endif()
endforeach()
# epsfilter's PNG and TIFF libraries, which it loads from the modules' folder.
install(TARGETS epsfilter_png epsfilter_tiff LIBRARY DESTINATION ${ZREPS_INSTALL_MODULE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/frame/filter_abi.h DESTINATION include/zreps)

configure_file(${PROJECT_SOURCE_DIR}/host/library/zreps.pc.in ${PROJECT_BINARY_DIR}/zreps.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zreps.pc DESTINATION lib/pkgconfig)
install(FILES ${PROJECT_SOURCE_DIR}/host/epsfilter/epsfilter.1 DESTINATION share/man/man1)
