# Where `cmake --install` puts things.
#   bundle (default): everything in one folder, as the host expects to find it
#     beside itself: <prefix>/halvern, <prefix>/data/app.so, <prefix>/data/assets/,
#     <prefix>/halvern-server.
#   system: the layout of a distribution package under /usr: the host and its
#     data folder in <prefix>/lib/halvern (with <prefix>/bin/halvern linking to
#     it), the server in <prefix>/bin, config.json in /etc/halvern (linked from
#     the assets), launcher entry, icons, AppStream metainfo and man pages.
set(HALVERN_INSTALL_LAYOUT "bundle" CACHE STRING "Install layout: bundle or system")
set_property(CACHE HALVERN_INSTALL_LAYOUT PROPERTY STRINGS bundle system)
# AppStream screenshots are fetched by URL: the folder where docs/screenshots/ is published.
set(HALVERN_SCREENSHOTS_URL "https://halvern.invalid/screenshots" CACHE STRING
  "Published folder of docs/screenshots/ named by the AppStream metainfo")

if(HALVERN_INSTALL_LAYOUT STREQUAL "system")
  set(HALVERN_INSTALL_PROGRAM_DIR lib/halvern)
  set(HALVERN_INSTALL_SERVER_DIR bin)
  set(HALVERN_INSTALL_CONFIG_DIR /etc/halvern)
elseif(HALVERN_INSTALL_LAYOUT STREQUAL "bundle")
  set(HALVERN_INSTALL_PROGRAM_DIR .)
  set(HALVERN_INSTALL_SERVER_DIR .)
else()
  message(FATAL_ERROR "HALVERN_INSTALL_LAYOUT must be bundle or system, not ${HALVERN_INSTALL_LAYOUT}")
endif()
set(HALVERN_INSTALL_DATA_DIR ${HALVERN_INSTALL_PROGRAM_DIR}/data)
