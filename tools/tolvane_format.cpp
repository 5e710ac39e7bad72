// Writes tolvane_format.lua, the table of wire facts that tolvane-inspect
// reads, from the format headers the module is built with: the facts are
// written once, in blockstream/block_format.hpp and marshal/marshal_format.hpp,
// and this list names the ones the inspector uses, with the release from
// include/tolvane.h for its --version. Run at build time:
//   tolvane_format OUT.lua
#include <cstdio>

#include "../blockstream/block_format.hpp"
#include "../include/tolvane.h"
#include "../marshal/marshal_format.hpp"

namespace {

// Prints a Lua module to standard output, which main has first redirected to the file named on the
// command line. The small helpers each print one piece of a table constructor: a comment line, a
// numeric field or a quoted string field. The macros feed them a constant's name and value
// together, so a key cannot drift from the constant it reports. Order matters: the redirect comes
// first, then the opening of the table, the fields, and the closing text that returns it. The
// helpers ignore print failures, which are gathered into the exit status at the end.
void comment(const char *text) { std::printf("\n  -- %s\n", text); }

// Seventeen significant digits let a double survive the trip through text exactly, and whole
// numbers still print plainly: 65536 comes out as 65536. The value must be finite, as inf or nan
// would not be a Lua numeral.
void number(const char *name, double value) { std::printf("  %s = %.17g,\n", name, value); }

// A Lua string literal of the text: quotes, backslashes and control bytes
// escaped, the rest as it is.
void text(const char *name, const char *value) {
    std::printf("  %s = \"", name);
    // Reading bytes as unsigned keeps those from 128 up out of the control range; as a signed
    // char, 0xE9 would be -23 and pass the test for below 32.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != 0; ++p) {
        // Lua's escapes are decimal and take up to three digits, hence the padding below: a
        // newline followed by the character 1 becomes \0101, read as \010 and then 1, whereas \101
        // would be the letter e.
        if (*p == '"' || *p == '\\')
            std::printf("\\%c", *p);
        else if (*p < 32 || *p == 127)
            std::printf("\\%03d", *p);
        else
            std::putchar(*p);
    }
    std::printf("\",\n");
}

}  // namespace

// The # operator takes the argument unexpanded, so the key is the constant's own name even where
// that constant is itself a macro.
#define NUMBER(name) number(#name, static_cast<double>(name))
#define TEXT(name) text(#name, name)

int main(int argc, char **argv) {
    // The count is tested before argv[1] is used. Opening with "w" empties an existing file at
    // once.
    if (argc != 2 || std::freopen(argv[1], "w", stdout) == nullptr) {
        std::fprintf(stderr, "usage: tolvane_format OUT.lua\n");
        return 2;
    }
    // The brace is left without a newline because the first comment() call starts with one.
    std::printf("-- The wire facts of both Tolvane streams that tolvane-inspect reads, made\n"
                "-- at build time by tools/tolvane_format.cpp from the format headers\n"
                "-- (blockstream/block_format.hpp, marshal/marshal_format.hpp): edit those.\n"
                "-- Asking for a name that is not here is an error, not a silent nil.\n"
                "local F = {");
    comment("The release these facts belong to.");
    TEXT(TOLVANE_VERSION);
    // Text that spans lines must carry its own dashes after the break, or Lua would parse the
    // second line as a field.
    comment("Block stream: the length word in front of the values, and the longest\n"
            "  -- stream it may count.");
    NUMBER(BLK_LENGTH_WORD_BYTES);
    NUMBER(BLK_STREAM_MAX);
    comment("The type byte: type code in its low BLK_TYPE_BITS bits, parameter above.");
    NUMBER(BLK_TYPE_BITS);
    NUMBER(BLK_NIL);
    NUMBER(BLK_BOOLEAN);
    NUMBER(BLK_NUMBER);
    NUMBER(BLK_USERDATA);
    NUMBER(BLK_SHORT_STRING);
    NUMBER(BLK_LONG_STRING);
    NUMBER(BLK_TABLE);
    NUMBER(BLK_TYPE_NONE);
    comment("A number's parameter is its payload's byte count.");
    NUMBER(BLK_NUM_ZERO);
    NUMBER(BLK_NUM_BYTE);
    NUMBER(BLK_NUM_WORD);
    NUMBER(BLK_NUM_DWORD);
    NUMBER(BLK_NUM_REAL);
    comment("A light userdata's address field.");
    NUMBER(BLK_ADDRESS_BYTES);
    comment("A long string's parameter is the width of its length field.");
    NUMBER(BLK_LONG_WIDTH_WORD);
    NUMBER(BLK_LONG_WIDTH_DWORD);
    comment("Tables: from this parameter on the array count follows as a number,\n"
            "  -- truncated toward zero; counts outside [LOWEST, BEYOND) are refused.");
    NUMBER(BLK_COUNT_FOLLOWS);
    NUMBER(BLK_COUNT_LOWEST);
    NUMBER(BLK_COUNT_BEYOND);
    comment("Line codes of the stream error, and its message.");
    NUMBER(BLK_LINE_NUM_BYTE);
    NUMBER(BLK_LINE_NUM_WORD);
    NUMBER(BLK_LINE_NUM_DWORD);
    NUMBER(BLK_LINE_NUM_REAL);
    NUMBER(BLK_LINE_NUM_WIDTH);
    NUMBER(BLK_LINE_USERDATA);
    NUMBER(BLK_LINE_COUNT);
    NUMBER(BLK_LINE_LONG_WORD);
    NUMBER(BLK_LINE_LONG_WIDTH);
    NUMBER(BLK_LINE_LONG_DWORD);
    NUMBER(BLK_LINE_STRING_BYTES);
    NUMBER(BLK_LINE_TABLE_ENDS);
    NUMBER(BLK_LINE_NO_VALUE_IN_TABLE);
    NUMBER(BLK_LINE_LENGTH_WORD);
    TEXT(BLK_MSG_STREAM);
    comment("How deep the decoder reads tables.");
    NUMBER(BLK_DECODE_DEPTH_LIMIT);
    TEXT(BLK_MSG_DECODE_DEPTH);
    // Both streams share one flat table, so the BLK_ and MAR_ prefixes keep their keys apart.
    comment("Marshal stream: the magic byte, then one value: a tag byte, the Lua 5.1\n"
            "  -- type code, then its payload.");
    NUMBER(MAR_HEADER_MAGIC);
    NUMBER(MAR_TAG_NIL);
    NUMBER(MAR_TAG_BOOLEAN);
    NUMBER(MAR_TAG_LIGHTUSERDATA);
    NUMBER(MAR_TAG_NUMBER);
    NUMBER(MAR_TAG_STRING);
    NUMBER(MAR_TAG_TABLE);
    NUMBER(MAR_TAG_FUNCTION);
    NUMBER(MAR_TAG_USERDATA);
    NUMBER(MAR_TAG_THREAD);
    comment("Sub-tags of tables, functions and userdata.");
    NUMBER(MAR_REFERENCE);
    NUMBER(MAR_INLINE);
    NUMBER(MAR_PERSISTED);
    comment("Payload widths: a boolean, a double, and every 4-byte field.");
    NUMBER(MAR_BOOLEAN_BYTES);
    NUMBER(MAR_NUMBER_BYTES);
    NUMBER(MAR_FIELD_BYTES);
    NUMBER(MAR_FIELD_MAX);
    NUMBER(MAR_UPVALUE_INDEX_LIMIT);
    comment("How deep the decoder reads bodies.");
    NUMBER(MAR_DECODE_DEPTH_LIMIT);
    TEXT(MAR_MSG_DECODE_DEPTH);
    comment("The decoder's fixed messages.");
    TEXT(MAR_MSG_BAD_HEADER);
    TEXT(MAR_MSG_BAD_MAGIC);
    TEXT(MAR_MSG_BAD_CODE);
    TEXT(MAR_MSG_BAD_DATA);
    TEXT(MAR_MSG_CONSTANTS);
    // Lua calls __index only for absent keys, so present ones read normally; level 2 places the
    // error at the line that asked.
    std::printf("}\n\n"
                "return setmetatable(F, {\n"
                "  __index = function(_, name) error(\"tolvane_format: no wire fact named \" .. tostring(name), 2) end,\n"
                "})\n");
    // Flushing first brings out errors still hidden by buffering, and ferror catches earlier ones.
    // The result is 0 on success and 1 on failure.
    return std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
}
