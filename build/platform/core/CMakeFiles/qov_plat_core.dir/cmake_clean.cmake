file(REMOVE_RECURSE
  "CMakeFiles/qov_plat_core.dir/devices.cpp.o"
  "CMakeFiles/qov_plat_core.dir/devices.cpp.o.d"
  "CMakeFiles/qov_plat_core.dir/faults.cpp.o"
  "CMakeFiles/qov_plat_core.dir/faults.cpp.o.d"
  "CMakeFiles/qov_plat_core.dir/interpose.c.o"
  "CMakeFiles/qov_plat_core.dir/interpose.c.o.d"
  "CMakeFiles/qov_plat_core.dir/ns.cpp.o"
  "CMakeFiles/qov_plat_core.dir/ns.cpp.o.d"
  "CMakeFiles/qov_plat_core.dir/phys.cpp.o"
  "CMakeFiles/qov_plat_core.dir/phys.cpp.o.d"
  "CMakeFiles/qov_plat_core.dir/reqlog.cpp.o"
  "CMakeFiles/qov_plat_core.dir/reqlog.cpp.o.d"
  "CMakeFiles/qov_plat_core.dir/segment.cpp.o"
  "CMakeFiles/qov_plat_core.dir/segment.cpp.o.d"
  "CMakeFiles/qov_plat_core.dir/svc.cpp.o"
  "CMakeFiles/qov_plat_core.dir/svc.cpp.o.d"
  "libqov_plat_core.a"
  "libqov_plat_core.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang C CXX)
  include(CMakeFiles/qov_plat_core.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
