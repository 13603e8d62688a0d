# Copies the icon files that resources/tag-symbols.json names from the pinned icon set into the
# resources' tagcons/ folder, with the set's licence. A named file the set lacks fails the build.
# -DTABLE=<tag-symbols.json> -DSOURCE=<icon set folder> -DOUTPUT=<tagcons folder>
file(READ ${TABLE} table)
string(JSON count LENGTH "${table}")
math(EXPR last "${count} - 1")
file(REMOVE_RECURSE ${OUTPUT})
foreach(index RANGE ${last})
  string(JSON symbol MEMBER "${table}" ${index})
  string(JSON icon GET "${table}" "${symbol}")
  if(NOT EXISTS ${SOURCE}/icons/${icon})
    message(FATAL_ERROR "tag icon ${icon} of ${symbol} is not in ${SOURCE}")
  endif()
  get_filename_component(folder ${OUTPUT}/${icon} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(COPY_FILE ${SOURCE}/icons/${icon} ${OUTPUT}/${icon})
endforeach()
file(COPY_FILE ${SOURCE}/LICENSE ${OUTPUT}/LICENSE)
file(TOUCH ${OUTPUT}/.stamp)
