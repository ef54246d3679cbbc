# ardimon_scramble_item(name path): adds one built-in text to the scrambled
# source. A missing text stops the build: built in as an empty text it would
# leave the assistant without its instructions or a reference document.
function(ardimon_scramble_item name path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "built-in text ${path} is missing")
  endif()
  set(scramble_items ${scramble_items} "${name}=file:${path}" PARENT_SCOPE)
  set(scramble_inputs ${scramble_inputs} ${path} PARENT_SCOPE)
endfunction()
