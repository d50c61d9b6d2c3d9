# Deployment settings: compiled into one generated header, never literals in source.
# The stock build targets the self-hosted service on loopback.
set(KELVORAN_DEFAULT_BASE_DOMAIN "localhost:8787" CACHE STRING "The service's default base domain")
set(KELVORAN_DEFAULT_SCHEME "http" CACHE STRING "URL scheme of the service's hosts (https for a hosted service)")
set(KELVORAN_SCHEME_WORD "kelvoran" CACHE STRING "The program's own URL scheme word")
set(KELVORAN_SPEECH_ENDPOINT "grpc://127.0.0.1:8788" CACHE STRING
  "Discovery endpoint of the streaming recognizer: grpc://HOST:PORT (plain, loopback only) or grpcs://HOST:PORT (TLS); the cloud's is grpcs://api.cloud.yandex.net:443")
set(KELVORAN_SUPPORT_WIDGET_LOADER "" CACHE STRING
  "Address of the support chat's widget loader, without the widget id (e.g. https://code.jivosite.com/widget/); empty: no support chat")
set(KELVORAN_SUPPORT_WIDGET_ID "" CACHE STRING "The support chat account's widget id; empty: no support chat")
set(KELVORAN_MODEL_CATALOGUE "" CACHE STRING
  "Address of a speech model catalogue (JSON in the service's /api/v1/models form) offered after the service's own models; empty: the built-in catalogue")
set(KELVORAN_CLIENT_SECRET "" CACHE STRING "OAuth client secret (40 lowercase hex); empty: the set-up's generated one")

if(KELVORAN_CLIENT_SECRET STREQUAL "")
  # Generated once per checkout and kept out of git (.deploy/ is ignored).
  set(_secret_file "${CMAKE_SOURCE_DIR}/.deploy/client_secret")
  if(NOT EXISTS "${_secret_file}")
    execute_process(COMMAND od -An -N20 -tx1 /dev/urandom OUTPUT_VARIABLE _raw COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "[ \t\r\n]" "" _raw "${_raw}")
    file(WRITE "${_secret_file}" "${_raw}\n")
    file(CHMOD "${_secret_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  file(READ "${_secret_file}" _secret)
  string(STRIP "${_secret}" _secret)
  set(_effective_secret "${_secret}")
else()
  set(_effective_secret "${KELVORAN_CLIENT_SECRET}")
endif()
if(NOT _effective_secret MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "The client secret must be lowercase hexadecimal")
endif()
string(LENGTH "${_effective_secret}" _len)
if(NOT _len EQUAL 40)
  message(FATAL_ERROR "The client secret must be 40 hexadecimal characters, not ${_len}")
endif()
set(KELVORAN_EFFECTIVE_CLIENT_SECRET "${_effective_secret}")

configure_file(${CMAKE_SOURCE_DIR}/native/src/deployment_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/deployment_config.hpp @ONLY)

# The same settings for the page's build (read by frontend/deployment.config.mjs).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/page_deployment.json
  CONTENT "{\"baseDomain\": \"@KELVORAN_DEFAULT_BASE_DOMAIN@\", \"scheme\": \"@KELVORAN_DEFAULT_SCHEME@\", \"clientSecret\": \"@KELVORAN_EFFECTIVE_CLIENT_SECRET@\", \"supportWidgetLoader\": \"@KELVORAN_SUPPORT_WIDGET_LOADER@\", \"supportWidgetId\": \"@KELVORAN_SUPPORT_WIDGET_ID@\"}\n"
  @ONLY)
