# The OCPP 1.6 vocabulary: its C++ is generated at build time from the model file by the
# generator beside it (Python 3, standard library only) into the build folder.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)

set(DCF_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_v16_model_dir ${CMAKE_SOURCE_DIR}/src/shared/ocpp/v16/model)
set(_v16_out ${DCF_GENERATED_DIR}/ocpp/v16)
set(_v16_headers ${_v16_out}/enums.hpp ${_v16_out}/datatypes.hpp ${_v16_out}/call.hpp
  ${_v16_out}/call_result.hpp ${_v16_out}/families.hpp)
set(_v16_sources ${_v16_out}/datatypes.cpp ${_v16_out}/call.cpp ${_v16_out}/call_result.cpp)
set(_v16_outputs ${_v16_headers} ${_v16_sources})

add_custom_command(
  OUTPUT ${_v16_outputs}
  COMMAND Python3::Interpreter ${_v16_model_dir}/generate.py ${_v16_model_dir}/vocabulary.model
          ${DCF_GENERATED_DIR}
  DEPENDS ${_v16_model_dir}/generate.py ${_v16_model_dir}/vocabulary.py
          ${_v16_model_dir}/vocabulary.model
  COMMENT "Generating the OCPP 1.6 vocabulary"
  VERBATIM)
add_custom_target(dcf_ocpp_v16_model DEPENDS ${_v16_outputs})

target_sources(dcf_ocpp_v16 PRIVATE ${_v16_outputs})
target_include_directories(dcf_ocpp_v16 PUBLIC ${DCF_GENERATED_DIR})
# Whatever builds on the package may include the generated headers, so they come first.
add_dependencies(dcf_ocpp_v16 dcf_ocpp_v16_model)

# The JSON schemas of the OCPP 1.6 payloads, generated from the same model into the folder that
# the payload validation reads: "ocpp/v16/schemas" beside the program. Their names follow from
# the actions of the request family, so a schema removed by hand is generated again.
set(DCF_OCPP_SCHEMA_ROOT ${CMAKE_BINARY_DIR}/ocpp)
set(_v16_schema_dir ${DCF_OCPP_SCHEMA_ROOT}/v16/schemas)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_v16_model_dir}/vocabulary.model)
file(STRINGS ${_v16_model_dir}/vocabulary.model _v16_requests REGEX "^request [A-Za-z0-9]+Payload")
set(_v16_schemas)
foreach(_request IN LISTS _v16_requests)
  string(REGEX REPLACE "^request ([A-Za-z0-9]+)Payload.*" "\\1" _action "${_request}")
  list(APPEND _v16_schemas ${_v16_schema_dir}/${_action}.json
    ${_v16_schema_dir}/${_action}Response.json)
endforeach()
add_custom_command(
  OUTPUT ${_v16_schemas}
  COMMAND Python3::Interpreter ${_v16_model_dir}/generate_schemas.py
          ${_v16_model_dir}/vocabulary.model ${_v16_schema_dir}
  DEPENDS ${_v16_model_dir}/generate_schemas.py ${_v16_model_dir}/vocabulary.py
          ${_v16_model_dir}/vocabulary.model
  COMMENT "Generating the OCPP 1.6 payload schemas"
  VERBATIM)
add_custom_target(dcf_ocpp_v16_schemas ALL DEPENDS ${_v16_schemas})
