# Empty dependencies file for qov_plat_kit.
# This may be replaced when dependencies are built.
