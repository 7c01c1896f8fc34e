file(REMOVE_RECURSE
  "CMakeFiles/qov_plat_kit.dir/gstbufmeta.cpp.o"
  "CMakeFiles/qov_plat_kit.dir/gstbufmeta.cpp.o.d"
  "libqov_plat_kit.a"
  "libqov_plat_kit.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/qov_plat_kit.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
