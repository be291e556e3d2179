# Installs the build into PREFIX after emptying it and the clients' build folder CLIENTS, so that what the clients find
# is this install and nothing that an earlier one left.
file(REMOVE_RECURSE ${PREFIX} ${CLIENTS})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} COMMAND_ERROR_IS_FATAL ANY
                OUTPUT_QUIET)
