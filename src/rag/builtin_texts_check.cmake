# Runs ardimon_scramble_item on ITEM_PATH, for the test that a missing
# built-in text stops the build.
include(${CMAKE_CURRENT_LIST_DIR}/builtin_texts.cmake)
ardimon_scramble_item(checked ${ITEM_PATH})
