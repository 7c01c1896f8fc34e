file(REMOVE_RECURSE
  "../../bin/platform_core_test"
  "../../bin/platform_core_test.pdb"
  "CMakeFiles/platform_core_test.dir/core_test.cpp.o"
  "CMakeFiles/platform_core_test.dir/core_test.cpp.o.d"
  "platform_core_test[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/platform_core_test.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
