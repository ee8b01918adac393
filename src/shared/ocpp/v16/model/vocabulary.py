"""Reads and checks the model file of the OCPP 1.6 vocabulary (vocabulary.model).

The two generators beside this file write from what it returns: generate.py the C++ of the
records and enumerations, generate_schemas.py the JSON schemas of the payloads.
Standard library only.
"""

import os
import re
import sys

CPP_KEYWORDS = frozenset("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq
""".split())

PRESENCES = ("required", "optional", "given", "empty_list")
# Field types that are not the name of an enumeration or a record.
SCALARS = ("integer", "decimal", "boolean", "text", "object", "list", "any")
# Loosely typed fields: the record does not type what they hold, so the model says what travels.
LOOSE = ("object", "list", "any")
ATTRIBUTES = (
    "check_max_chars",
    "max_length",
    "format",
    "step",
    "minimum",
    "only",
    "wire",
    "wire_required",
)
FORMATS = ("date-time", "uri")

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
DECIMAL = re.compile(r"^[0-9]+(\.[0-9]+)?$")
INTEGER = re.compile(r"^-?[0-9]+$")


class ModelError(Exception):
    pass


class Enum:
    def __init__(self, name, doc, line):
        self.name = name
        self.doc = doc
        self.line = line
        self.members = []  # (member name, wire text)
        self.aliases = []  # (alias name, member name)


class Constants:
    def __init__(self, name, doc, line):
        self.name = name
        self.doc = doc
        self.line = line
        self.values = []  # (name, integer)


class FieldSpec:
    def __init__(self, name, type_name, presence, attributes, line):
        self.name = name
        self.type = type_name
        self.presence = presence
        self.attributes = attributes  # name -> value, in the order written
        self.line = line

    @property
    def wire_type(self):
        """The type of the field's member in a payload."""
        return self.attributes.get("wire", self.type)

    @property
    def wire_required(self):
        """Whether a payload must carry the field's member."""
        default = self.presence == "required"
        return {"yes": True, "no": False}.get(self.attributes.get("wire_required"), default)


class Record:
    KINDS = ("record", "structure", "request", "response")

    def __init__(self, kind, name, doc, line):
        self.kind = kind
        self.name = name
        self.doc = doc
        self.line = line
        self.fields = []

    @property
    def action(self):
        return self.name[: -len("Payload")]


class Model:
    def __init__(self):
        self.enums = []
        self.constants = []
        self.records = []  # every block with fields, in model order

    def of_kind(self, kind):
        return [r for r in self.records if r.kind == kind]

    def enum(self, name):
        return next((e for e in self.enums if e.name == name), None)

    def record(self, name):
        """A composite record or a structure."""
        return next(
            (r for r in self.records if r.name == name and r.kind in ("record", "structure")), None
        )

    def constant(self, name):
        for group in self.constants:
            for constant, value in group.values:
                if constant == name:
                    return value
        return None


def check_identifier(name, where):
    if not IDENTIFIER.match(name) or name in CPP_KEYWORDS:
        raise ModelError(f"{where}: '{name}' cannot be a C++ name")


def joined_lines(lines):
    """(number, line) of each logical line: a line ending in a backslash goes on in the next,
    without the backslash and the next line's leading blanks; trailing blanks are dropped."""
    number, pending = 0, None
    for index, raw in enumerate(lines, 1):
        line = raw.rstrip()
        if pending is not None:
            line = pending + line.lstrip()
        else:
            number = index
        if line.endswith("\\"):
            pending = line[:-1]
            continue
        pending = None
        yield number, line
    if pending is not None:
        yield number, pending


def parse(path):
    model = Model()
    block = None
    doc = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in joined_lines(lines):
        where = f"{os.path.basename(path)}:{number}"
        if line.startswith("##"):
            doc.append(line[2:].strip())
            continue
        if not line.strip() or line.lstrip().startswith("#"):
            if not line.strip():
                doc = []
            continue
        if not line[0].isspace():
            words = line.split()
            if len(words) != 2:
                raise ModelError(f"{where}: a block is '<kind> <Name>'")
            kind, name = words
            check_identifier(name, where)
            if kind == "enum":
                block = Enum(name, doc, number)
                model.enums.append(block)
            elif kind == "constants":
                block = Constants(name, doc, number)
                model.constants.append(block)
            elif kind in Record.KINDS:
                block = Record(kind, name, doc, number)
                model.records.append(block)
            else:
                raise ModelError(f"{where}: unknown block kind '{kind}'")
            doc = []
            continue
        if block is None:
            raise ModelError(f"{where}: an entry outside any block")
        parse_entry(block, line.strip(), where)
    check(model)
    return model


def parse_entry(block, entry, where):
    if isinstance(block, Enum):
        alias = re.match(r"^alias\s+(\w+)\s+(\w+)$", entry)
        if alias:
            block.aliases.append((alias.group(1), alias.group(2)))
            check_identifier(alias.group(1), where)
            if alias.group(2) not in [m for m, _ in block.members]:
                raise ModelError(f"{where}: alias of '{alias.group(2)}', no member defined above")
            return
        member = re.match(r'^(\w+)\s+"([^"\\]*)"$', entry)
        if not member:
            raise ModelError(f"{where}: a member is '<name> \"<wire text>\"'")
        if block.aliases:
            raise ModelError(f"{where}: members come before the alias names")
        check_identifier(member.group(1), where)
        block.members.append((member.group(1), member.group(2)))
    elif isinstance(block, Record):
        words = entry.split()
        if len(words) < 3:
            raise ModelError(f"{where}: a field is '<name> <type> <presence> [attribute=value]'")
        name, type_name, presence = words[:3]
        check_identifier(name, where)
        if presence not in PRESENCES:
            raise ModelError(f"{where}: unknown presence '{presence}'")
        attributes = {}
        for word in words[3:]:
            key, _, value = word.partition("=")
            if key not in ATTRIBUTES or not value or key in attributes:
                raise ModelError(f"{where}: unknown or repeated attribute '{word}'")
            attributes[key] = value
        block.fields.append(FieldSpec(name, type_name, presence, attributes, where))
    else:
        constant = re.match(r"^(\w+)\s+(-?\d+)$", entry)
        if not constant:
            raise ModelError(f"{where}: a constant is '<name> <integer>'")
        check_identifier(constant.group(1), where)
        block.values.append((constant.group(1), int(constant.group(2))))


def check(model):
    seen = set()
    for block in model.enums + model.constants + model.of_kind("record") + model.of_kind(
        "structure"
    ):
        if block.name in seen:
            raise ModelError(f"line {block.line}: '{block.name}' is defined twice")
        seen.add(block.name)
    check_records(model)
    for enum in model.enums:
        names = [m for m, _ in enum.members] + [a for a, _ in enum.aliases]
        texts = [t for _, t in enum.members]
        if not enum.members:
            raise ModelError(f"line {enum.line}: enumeration {enum.name} has no members")
        for what, values in (("name", names), ("wire text", texts)):
            repeated = sorted({v for v in values if values.count(v) > 1})
            if repeated:
                raise ModelError(f"line {enum.line}: {enum.name} repeats the {what} {repeated[0]}")


def list_element(type_name):
    """The element type of 'list<X>', or None for any other type."""
    if type_name.startswith("list<") and type_name.endswith(">"):
        return type_name[5:-1]
    return None


def check_records(model):
    enums = {e.name for e in model.enums}
    constants = {name for group in model.constants for name, _ in group.values}
    defined = {"record": set(), "structure": set()}
    for record in model.records:
        where = f"line {record.line}"
        if record.kind in ("request", "response") and not record.name.endswith("Payload"):
            raise ModelError(f"{where}: a payload record's name ends in 'Payload'")
        names = [f.name for f in record.fields]
        if len(set(names)) != len(names):
            raise ModelError(f"{where}: {record.name} repeats a field")
        defaulted = False
        for field in record.fields:
            check_field_type(record, field, enums, defined)
            has_default = field.presence in ("optional", "empty_list")
            if defaulted and not has_default and record.kind != "structure":
                raise ModelError(f"{field.line}: a field without default after one with")
            defaulted = defaulted or has_default
            limit = field.attributes.get("check_max_chars")
            if limit is not None and (field.type != "text" or limit not in constants):
                raise ModelError(f"{field.line}: check_max_chars takes a text and a constant")
            check_wire_attributes(model, field, enums, defined)
        if record.kind in defined:
            defined[record.kind].add(record.name)
    requests = [r.name for r in model.of_kind("request")]
    responses = [r.name for r in model.of_kind("response")]
    for family in (requests, responses):
        if len(set(family)) != len(family):
            raise ModelError("a family holds a record name twice")
    if set(requests) != set(responses):
        missing = sorted(set(requests) ^ set(responses))
        raise ModelError(f"the two families differ in {missing[0]}")


def check_field_type(record, field, enums, defined):
    base = list_element(field.type)
    if base is not None:
        if base not in defined["record"]:
            raise ModelError(f"{field.line}: a list of records of a type defined above")
    else:
        base = field.type
        if base not in SCALARS and base not in enums and base not in defined["record"]:
            if base in defined["structure"] and record.kind == "structure":
                return
            raise ModelError(f"{field.line}: unknown type '{field.type}'")
    if base in defined["record"] and record.kind in ("request", "response"):
        raise ModelError(f"{field.line}: payload records type nested records as objects")
    if record.kind == "structure" and (base in LOOSE or base in defined["record"]):
        raise ModelError(f"{field.line}: a structure holds texts, numbers and enumerations")
    if record.kind == "structure" and field.presence not in ("required", "optional"):
        raise ModelError(f"{field.line}: a structure's field is required or optional")
    if field.presence == "empty_list" and field.type != "list":
        raise ModelError(f"{field.line}: only a list defaults to an empty list")


def check_wire_attributes(model, field, enums, defined):
    """The attributes that say how a field travels in a payload fit its type."""
    a = field.attributes
    nested = defined["record"] | defined["structure"]
    if field.type in LOOSE and "wire" not in a:
        raise ModelError(f"{field.line}: a loosely typed field says its wire type (wire=)")
    if "wire" in a:
        wire = a["wire"]
        element = list_element(wire)
        if field.type == "object":
            fits = wire in nested
        elif field.type == "list":
            fits = element in nested or element in ("integer", "decimal", "boolean", "text")
        elif field.type == "any":
            fits = wire in ("integer", "decimal", "boolean", "text")
        else:
            fits = False
        if not fits:
            raise ModelError(f"{field.line}: wire={wire} does not fit a field of type {field.type}")
    # The attributes below constrain a scalar: the field's own or, for a list, each element's.
    scalar = list_element(field.wire_type) or field.wire_type
    if "max_length" in a:
        if "check_max_chars" in a:
            raise ModelError(f"{field.line}: check_max_chars already gives the maximum length")
        value = a["max_length"]
        if scalar != "text" or not (INTEGER.match(value) or model.constant(value) is not None):
            raise ModelError(f"{field.line}: max_length takes a text and a number or constant")
    if "format" in a and (scalar != "text" or a["format"] not in FORMATS):
        raise ModelError(f"{field.line}: format takes a text and one of {', '.join(FORMATS)}")
    if "step" in a and (scalar != "decimal" or not DECIMAL.match(a["step"])):
        raise ModelError(f"{field.line}: step takes a decimal field and a positive number")
    if "minimum" in a and (scalar not in ("integer", "decimal") or not INTEGER.match(a["minimum"])):
        raise ModelError(f"{field.line}: minimum takes a number field and an integer")
    if "only" in a:
        enum = model.enum(scalar) if scalar in enums else None
        members = [m for m, _ in enum.members] if enum else []
        chosen = a["only"].split(",")
        if not enum or any(m not in members for m in chosen) or len(set(chosen)) != len(chosen):
            raise ModelError(f"{field.line}: only takes distinct members of the enumeration")
    if "wire_required" in a:
        value = a["wire_required"]
        changes = (value == "no" and field.presence == "required") or (
            value == "yes" and field.presence == "empty_list"
        )
        if not changes:
            raise ModelError(
                f"{field.line}: wire_required=no marks a required field, wire_required=yes a "
                "field with a list default"
            )


def write_if_changed(path, content):
    """Writes the file unless it already holds the content, which keeps its time stamp."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(temporary, path)


def run(argv, usage, write):
    """The command line of a generator: '<program> <model file> <output>'. Reads the model and
    hands it to write(model, output); a model that cannot be read is reported, nothing written."""
    if len(argv) != 3:
        sys.stderr.write(usage)
        return 2
    model_path, output = argv[1], argv[2]
    try:
        model = parse(model_path)
    except (ModelError, OSError) as e:
        sys.stderr.write(f"{os.path.basename(argv[0])}: {e}\n")
        return 1
    write(model, output)
    return 0
