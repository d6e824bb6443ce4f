# Writes the devsim-monitor script from its template with the version, the
# source revision (from the generated revision header) and where it finds
# the package: OUTPUT from TEMPLATE with PACKAGE_DIRS.
file(READ ${REVISION_HEADER} header)
string(REGEX REPLACE ".*DEVSIM_REVISION \"([^\"]*)\".*" "\\1" DEVSIM_REVISION "${header}")
set(DEVSIM_VERSION ${VERSION})
# PACKAGE_DIRS: directories separated by "|", relative ones to the script's.
string(REPLACE "|" "\", \"" DEVSIM_PACKAGE_DIRS "\"${PACKAGE_DIRS}\"")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
file(CHMOD ${OUTPUT} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
