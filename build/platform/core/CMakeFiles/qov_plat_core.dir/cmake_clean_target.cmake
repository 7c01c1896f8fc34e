file(REMOVE_RECURSE
  "libqov_plat_core.a"
)
