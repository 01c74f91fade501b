# Finds the c-ares asynchronous resolver library (Debian: libc-ares-dev) and
# defines the imported target Cares::Cares. pkg-config is asked first; a
# plain search of the usual folders stands in where it is missing.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_CARES QUIET libcares)
endif()

find_path(CARES_INCLUDE_DIR ares.h HINTS ${PC_CARES_INCLUDE_DIRS})
find_library(CARES_LIBRARY NAMES cares HINTS ${PC_CARES_LIBRARY_DIRS})

if(CARES_INCLUDE_DIR AND EXISTS "${CARES_INCLUDE_DIR}/ares_version.h")
  file(STRINGS "${CARES_INCLUDE_DIR}/ares_version.h" _cares_version REGEX "^#define ARES_VERSION_STR ")
  string(REGEX REPLACE "^#define ARES_VERSION_STR \"([^\"]*)\".*" "\\1" CARES_VERSION "${_cares_version}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Cares REQUIRED_VARS CARES_LIBRARY CARES_INCLUDE_DIR VERSION_VAR CARES_VERSION)

if(Cares_FOUND AND NOT TARGET Cares::Cares)
  add_library(Cares::Cares UNKNOWN IMPORTED)
  set_target_properties(Cares::Cares PROPERTIES
    IMPORTED_LOCATION "${CARES_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CARES_INCLUDE_DIR}")
endif()
mark_as_advanced(CARES_INCLUDE_DIR CARES_LIBRARY)
