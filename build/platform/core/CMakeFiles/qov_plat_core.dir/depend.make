# Empty dependencies file for qov_plat_core.
# This may be replaced when dependencies are built.
