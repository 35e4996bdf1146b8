# The layer rule, checked by the linker: for each layer's library, a
# program made of all of its objects (whole archive) and only the libraries
# it declares. A call into a layer it does not link, a higher one, leaves an
# undefined reference and fails the build.
function(check_layers)
  foreach(lib ${ARGN})
    add_executable(layer_check_${lib} ${PROJECT_SOURCE_DIR}/cmake/layer_check_main.cpp)
    target_link_libraries(layer_check_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()
