# velkor_embed_text(<target> <file> <namespace> <symbol>)
# Adds to <target> a generated source that defines `std::string_view <namespace>::<symbol>()`
# holding the bytes of <file>, so that scripts and pictures stay real files in the tree.
include_guard(GLOBAL)
set(VELKOR_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text_script.cmake CACHE INTERNAL "")

function(velkor_embed_text target file namespace symbol)
  get_filename_component(input ${file} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            -DSYMBOL=${symbol} -P ${VELKOR_EMBED_TEXT_SCRIPT}
    DEPENDS ${input} ${VELKOR_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${output})
endfunction()
