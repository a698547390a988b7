# Every header is included by its folder ("solver/schedule.h", "tools/quillmar/run.h"). A target sees
# a folder only through an include root of that folder's own, in the build
# tree, that holds nothing but a link to the folder; the root is exported by
# the folder's target, so a file can include only the headers of what its
# target links (and a wrong include fails to compile instead of tying layers
# together unseen).
function(quillmar_folder_include target folder scope)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
  if(NOT EXISTS ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()
