# What `cmake --install` puts on a machine and what `cpack -G DEB` packs: the
# binary, bash and zsh completion and zarn(1), the last three generated at
# build time from the command tree itself.

add_executable(zarn-manpage ${CMAKE_SOURCE_DIR}/packaging/zarn_manpage.cpp)
target_link_libraries(zarn-manpage PRIVATE zarn_cli)

set(ZARN_GEN ${CMAKE_BINARY_DIR}/generated)

# zarn carries its bash completion script and every command's help page, written
# here from the same tree, so `zarn completion` and `zarn COMMAND --help` print
# them without building the tree at every call.
add_executable(zarn-carried-source ${CMAKE_SOURCE_DIR}/packaging/zarn_carried_source.cpp)
target_link_libraries(zarn-carried-source PRIVATE zarn_cli)
add_custom_command(
  OUTPUT ${ZARN_GEN}/completion_script.cpp ${ZARN_GEN}/help_pages.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZARN_GEN}
  COMMAND zarn-carried-source ${ZARN_GEN}/completion_script.cpp ${ZARN_GEN}/help_pages.cpp
  DEPENDS zarn-carried-source
  COMMENT "Writing the completion script and help pages zarn carries")
target_sources(zarn PRIVATE ${ZARN_GEN}/completion_script.cpp ${ZARN_GEN}/help_pages.cpp)
string(TIMESTAMP ZARN_MAN_DATE "%Y-%m-%d" UTC)
add_custom_command(
  OUTPUT ${ZARN_GEN}/zarn.1 ${ZARN_GEN}/zarn.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZARN_GEN}
  COMMAND zarn-manpage ${CMAKE_SOURCE_DIR}/README.md ${ZARN_MAN_DATE} > ${ZARN_GEN}/zarn.1
  COMMAND gzip -9nc ${ZARN_GEN}/zarn.1 > ${ZARN_GEN}/zarn.1.gz
  DEPENDS zarn-manpage ${CMAKE_SOURCE_DIR}/README.md
  COMMENT "Writing zarn(1)")
add_custom_command(
  OUTPUT ${ZARN_GEN}/zarn.bash ${ZARN_GEN}/_zarn
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZARN_GEN}
  COMMAND ${CMAKE_COMMAND} -E env NO_COLOR=1 $<TARGET_FILE:zarn> completion bash > ${ZARN_GEN}/zarn.bash
  COMMAND ${CMAKE_COMMAND} -E env NO_COLOR=1 $<TARGET_FILE:zarn> completion zsh > ${ZARN_GEN}/_zarn
  DEPENDS zarn
  COMMENT "Writing the shell completion scripts")
add_custom_target(zarn_docs ALL DEPENDS ${ZARN_GEN}/zarn.1.gz ${ZARN_GEN}/zarn.bash ${ZARN_GEN}/_zarn)

include(GNUInstallDirs)
install(TARGETS zarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZARN_GEN}/zarn.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zarn)
install(FILES ${ZARN_GEN}/_zarn DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${ZARN_GEN}/zarn.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME zarn)
set(CPACK_PACKAGE_VENDOR "Halvory")
set(CPACK_PACKAGE_CONTACT "Halvory <zarn@halvory.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command line and terminal client of Halvory")
set(CPACK_PACKAGE_DESCRIPTION
    "Sign in to a Halvory instance and drive it from a shell or a pipeline: agents, tickets, \
triggers, providers, policies, secrets, audit search, budgets and connectors. Chat with agents \
and approve the changes they hold, verify audit evidence bundles offline, open encrypted \
meeting archives, and export and apply configuration as YAML.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/packaging/copyright)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcrypto, libcurl, libedit, termpaint and md4c are opened at run time (dlopen),
# so no linker sees them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, libcurl4 (>= 7.74), libedit2, ca-certificates")
# Without them the chat stays line by line and answers are shown as plain text.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libtermpaint0a, libmd4c0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
include(CPack)
