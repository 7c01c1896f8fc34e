file(REMOVE_RECURSE
  "libqov_plat_kit.a"
)
