# Product makefile lines for a device that ships libJovClient (add them to the device's own
# device.mk). jovctl is for bring-up and debugging; leave it out of a user build if you like.
PRODUCT_PACKAGES += libJovClient jovctl

# The example host process below (replace it with your own module).
PRODUCT_PACKAGES += jov_example_app
