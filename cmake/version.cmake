# The one place that says which version this build is. Every binary's version
# resource, the package's name and the integration guide take it from here.
set(WA_VERSION_MAJOR 1)
set(WA_VERSION_MINOR 0)
set(WA_VERSION_PATCH 0)
set(WA_VERSION_BUILD 0)
set(WA_VERSION "${WA_VERSION_MAJOR}.${WA_VERSION_MINOR}.${WA_VERSION_PATCH}.${WA_VERSION_BUILD}")
set(WA_PRODUCT_NAME "webaccess")
