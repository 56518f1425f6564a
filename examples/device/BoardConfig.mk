# Board configuration lines (add them to the device's BoardConfig.mk; paths are relative to the
# top of the Android tree, with this repository at vendor/vantu/jov).

# The framework compatibility matrix must list every vendor HAL that the device manifest declares,
# or the build's VINTF check refuses the manifest entry.
DEVICE_FRAMEWORK_COMPATIBILITY_MATRIX_FILE += \
    vendor/vantu/jov/examples/device/compatibility_matrix.xml

# The example host process's domain, its executable's label and the service's type.
BOARD_VENDOR_SEPOLICY_DIRS += vendor/vantu/jov/examples/device/sepolicy
