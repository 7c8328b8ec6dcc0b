set(HALVENMOOR_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# add_image_player(TARGET IMAGE [DEPENDS targets...])
# Builds a player executable that embeds the stored song image IMAGE (built by DEPENDS).
function(add_image_player target image)
    cmake_parse_arguments(P "" "" "DEPENDS" ${ARGN})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_song.cpp)
    add_custom_command(
        OUTPUT ${source}
        COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -DOUTPUT=${source}
                -P ${HALVENMOOR_CMAKE_DIR}/embed_image.cmake
        DEPENDS ${image} ${HALVENMOOR_CMAKE_DIR}/embed_image.cmake ${P_DEPENDS}
        COMMENT "Embedding ${image} into ${target}"
        VERBATIM)
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE player)
endfunction()

# add_generated_player(TARGET SONG_NAME)
# A player embedding one of imagegen's built-in songs (until songs are written as YAML).
function(add_generated_player target song)
    set(image ${CMAKE_CURRENT_BINARY_DIR}/${target}.img)
    add_custom_command(
        OUTPUT ${image}
        COMMAND imagegen ${song} ${image}
        DEPENDS imagegen
        COMMENT "Generating the ${song} song image"
        VERBATIM)
    add_image_player(${target} ${image} DEPENDS imagegen)
endfunction()

# add_song_player(TARGET SONG.yaml)
# Compiles the YAML song SONG.yaml (relative to the calling folder) with songtool at build
# time and builds a player executable that embeds it. The stored image is left at
# ${CMAKE_CURRENT_BINARY_DIR}/TARGET.img.
function(add_song_player target song)
    get_filename_component(song_path ${song} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(image ${CMAKE_CURRENT_BINARY_DIR}/${target}.img)
    add_custom_command(
        OUTPUT ${image}
        COMMAND songtool compile ${song_path} -o ${image}
        DEPENDS songtool ${song_path}
        COMMENT "Compiling ${song} for ${target}"
        VERBATIM)
    add_image_player(${target} ${image} DEPENDS songtool)
endfunction()
