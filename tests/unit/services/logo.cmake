norvo_unit_test(logo_test
  SOURCES decode_test.cpp raster_test.cpp download_test.cpp http_server.cpp
  LIBS norvo_printing)

# Proves the real 30-second download limit: it waits that long on purpose.
norvo_unit_test(logo_slow_test
  SOURCES download_slow_test.cpp http_server.cpp
  LIBS norvo_printing
  LABELS slow)
