
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/platform/core/interpose.c" "platform/core/CMakeFiles/qov_plat_core.dir/interpose.c.o" "gcc" "platform/core/CMakeFiles/qov_plat_core.dir/interpose.c.o.d"
  "/work/main/platform/core/devices.cpp" "platform/core/CMakeFiles/qov_plat_core.dir/devices.cpp.o" "gcc" "platform/core/CMakeFiles/qov_plat_core.dir/devices.cpp.o.d"
  "/work/main/platform/core/faults.cpp" "platform/core/CMakeFiles/qov_plat_core.dir/faults.cpp.o" "gcc" "platform/core/CMakeFiles/qov_plat_core.dir/faults.cpp.o.d"
  "/work/main/platform/core/ns.cpp" "platform/core/CMakeFiles/qov_plat_core.dir/ns.cpp.o" "gcc" "platform/core/CMakeFiles/qov_plat_core.dir/ns.cpp.o.d"
  "/work/main/platform/core/phys.cpp" "platform/core/CMakeFiles/qov_plat_core.dir/phys.cpp.o" "gcc" "platform/core/CMakeFiles/qov_plat_core.dir/phys.cpp.o.d"
  "/work/main/platform/core/reqlog.cpp" "platform/core/CMakeFiles/qov_plat_core.dir/reqlog.cpp.o" "gcc" "platform/core/CMakeFiles/qov_plat_core.dir/reqlog.cpp.o.d"
  "/work/main/platform/core/segment.cpp" "platform/core/CMakeFiles/qov_plat_core.dir/segment.cpp.o" "gcc" "platform/core/CMakeFiles/qov_plat_core.dir/segment.cpp.o.d"
  "/work/main/platform/core/svc.cpp" "platform/core/CMakeFiles/qov_plat_core.dir/svc.cpp.o" "gcc" "platform/core/CMakeFiles/qov_plat_core.dir/svc.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
