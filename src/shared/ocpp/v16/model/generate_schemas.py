#!/usr/bin/env python3
"""Generates the JSON schemas of the OCPP 1.6 payloads from the model file.

Usage: generate_schemas.py <model file> <schema folder>

Writes one draft-4 schema per action and direction into the folder: "<Action>.json" for the
request payload, "<Action>Response.json" for the response payload, each from the record of its
family with the schema attributes of the model. Nested objects are written inline; every object
allows no members beyond its fields, and its keywords stand in the order type, properties,
additionalProperties, required. Other ".json" files in the folder are removed, so that it holds
exactly the schemas of the model. The output depends on the model alone, so generating twice
gives the same bytes; a file whose content is unchanged is not rewritten.
Standard library only.
"""

import json
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source folder

from vocabulary import list_element, run, write_if_changed  # noqa: E402

DRAFT_4 = "http://json-schema.org/draft-04/schema#"
JSON_TYPES = {"integer": "integer", "decimal": "number", "boolean": "boolean", "text": "string"}


def camel_case(name):
    """The payload key of a field: its snake_case name in camelCase."""
    first, *rest = name.split("_")
    return first + "".join(part[:1].upper() + part[1:] for part in rest)


def number_text(text):
    """A number of an attribute as JSON takes it: an integer, or a decimal as a float."""
    return float(text) if "." in text else int(text)


def object_node(model, record):
    properties = {camel_case(f.name): field_node(model, f) for f in record.fields}
    node = {"type": "object", "properties": properties, "additionalProperties": False}
    required = [camel_case(f.name) for f in record.fields if f.wire_required]
    if required:  # draft 4 wants at least one name in "required"
        node["required"] = required
    return node


def field_node(model, field):
    element = list_element(field.wire_type)
    if element is not None:
        return {"type": "array", "items": value_node(model, element, field.attributes)}
    return value_node(model, field.wire_type, field.attributes)


def value_node(model, type_name, attributes):
    """The schema of one value of the type, with the field's constraints."""
    nested = model.record(type_name)
    if nested is not None:
        return object_node(model, nested)
    enum = model.enum(type_name)
    if enum is not None:
        texts = dict(enum.members)
        chosen = attributes["only"].split(",") if "only" in attributes else list(texts)
        return {"type": "string", "enum": [texts[m] for m in chosen]}
    node = {"type": JSON_TYPES[type_name]}
    if "format" in attributes:
        node["format"] = attributes["format"]
    limit = attributes.get("max_length", attributes.get("check_max_chars"))
    if limit is not None:
        constant = model.constant(limit)
        node["maxLength"] = constant if constant is not None else int(limit)
    if "minimum" in attributes:
        node["minimum"] = number_text(attributes["minimum"])
    if "step" in attributes:
        node["multipleOf"] = number_text(attributes["step"])
    return node


def schema_document(model, record, title):
    document = {"$schema": DRAFT_4, "title": title}
    document.update(object_node(model, record))
    return json.dumps(document, indent=2, ensure_ascii=True) + "\n"


def schemas(model):
    """(file name, text) of every schema, requests first, each family in its order."""
    out = []
    for record in model.of_kind("request"):
        out.append((record.action + ".json", schema_document(model, record, record.action)))
    for record in model.of_kind("response"):
        title = record.action + "Response"
        out.append((title + ".json", schema_document(model, record, title)))
    return out


def write_all(model, folder):
    files = schemas(model)
    os.makedirs(folder, exist_ok=True)
    names = {name for name, _ in files}
    for stale in sorted(os.listdir(folder)):
        if stale.endswith(".json") and stale not in names:
            os.remove(os.path.join(folder, stale))
    for name, text in files:
        write_if_changed(os.path.join(folder, name), text)


if __name__ == "__main__":
    sys.exit(run(sys.argv, __doc__, write_all))
