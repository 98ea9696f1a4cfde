# Targets for the native artefacts that scripts/bootstrap.sh fetches from the npm registry.

set(_sqlite_dir "${ZORV_THIRD_PARTY}/sqlite")
if(NOT EXISTS "${_sqlite_dir}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing in ${_sqlite_dir}: run scripts/bootstrap.sh")
endif()

# SQLite compiled with the features the stores rely on.
add_library(zorv_sqlite STATIC "${_sqlite_dir}/sqlite3.c")
target_include_directories(zorv_sqlite SYSTEM PUBLIC "${_sqlite_dir}")
target_compile_definitions(zorv_sqlite PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_STAT4
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_USE_URI=1)
# Nothing reads SQLite's memory statistics, and keeping them takes a global mutex on every
# allocation, which the tool workers would otherwise queue on.
target_compile_definitions(zorv_sqlite PRIVATE SQLITE_DEFAULT_MEMSTATUS=0)
# Readers name the state of a write-ahead log they read at (sqlite3_snapshot_get), so that
# what one reader derived from a file serves the others reading the same state.
target_compile_definitions(zorv_sqlite PRIVATE SQLITE_ENABLE_SNAPSHOT)
# The databases hold the memory: a new one, its journal and its shared memory file are the
# owner's only, whatever the process's umask.
target_compile_definitions(zorv_sqlite PRIVATE SQLITE_DEFAULT_FILE_PERMISSIONS=0600)
target_compile_options(zorv_sqlite PRIVATE -w)
target_link_libraries(zorv_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

set(_vec "${ZORV_THIRD_PARTY}/sqlite-vec/vec0.so")
if(NOT EXISTS "${_vec}")
  message(FATAL_ERROR "sqlite-vec missing at ${_vec}: run scripts/bootstrap.sh")
endif()
set(ZORV_VEC0_PATH "${_vec}" CACHE FILEPATH "sqlite-vec loadable extension")

set(_ort_lib "${ZORV_THIRD_PARTY}/onnxruntime/lib/libonnxruntime.so.1")
set(_ort_inc "${ZORV_THIRD_PARTY}/onnxruntime/headers/include")
if(NOT EXISTS "${_ort_lib}" OR NOT EXISTS "${_ort_inc}/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime missing under ${ZORV_THIRD_PARTY}/onnxruntime: run scripts/bootstrap.sh")
endif()
add_library(zorv_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(zorv_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_ort_lib}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${_ort_inc}")

# ML-KEM-1024 from PQClean's clean C sources, for the bundle vault's second factor.
set(_pqclean_dir "${ZORV_THIRD_PARTY}/pqclean")
if(NOT EXISTS "${_pqclean_dir}/ml-kem-1024/kem.c")
  message(FATAL_ERROR "PQClean ML-KEM-1024 missing in ${_pqclean_dir}: run scripts/bootstrap.sh")
endif()
file(GLOB _pqclean_kem "${_pqclean_dir}/ml-kem-1024/*.c")
add_library(zorv_pqclean STATIC ${_pqclean_kem}
  "${_pqclean_dir}/common/fips202.c" "${_pqclean_dir}/common/randombytes.c")
target_include_directories(zorv_pqclean PRIVATE "${_pqclean_dir}/ml-kem-1024" "${_pqclean_dir}/common")
set_target_properties(zorv_pqclean PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(zorv_pqclean PRIVATE -w)
