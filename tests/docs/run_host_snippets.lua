-- Builds and runs every C and C++ block of Markdown files, as a host would
-- build it: each block is a whole program. It is compiled with
-- AddressSanitizer and UndefinedBehaviorSanitizer against the Lua library
-- and include/tolvane.h, run with leak detection on, and must exit 0 with no
-- report. A ```c block is C99, compiled and linked by the C compiler (so a
-- C host that links libtolvane.a shows that it needs no C++ run-time); a
-- ```cpp block is C++17. A block fenced with static after its language links
-- libtolvane.a and registers the module itself; any other loads Tolvane.so
-- through require, found through LUA_CPATH. zlib after it links zlib.
--
--   lua5.1 tests/docs/run_host_snippets.lua CXX CC LUA_INCLUDE LUA_LIBRARY MODULE_DIR STATIC_LIB WORK FILE...
local cxx, cc, lua_include, lua_library, module_dir, static_lib, work =
  arg[1], arg[2], arg[3], arg[4], arg[5], arg[6], arg[7]
assert(work, "usage: run_host_snippets.lua CXX CC LUA_INCLUDE LUA_LIBRARY MODULE_DIR STATIC_LIB WORK FILE...")
local here = arg[0]:match("^(.*)/[^/]*$") or "."
local root = here .. "/../.."

local function shell_quote(s) return "'" .. tostring(s):gsub("'", "'\\''") .. "'" end

local S = require "test_support"
local function read_file(path) return assert(S.read_file(path)) end

-- The blocks fenced ```c or ```cpp, with the line of their fence.
local function host_blocks(text)
  local blocks, open, n = {}, nil, 0
  for line in (text .. "\n"):gmatch("(.-)\n") do
    n = n + 1
    local fence, info = line:match("^%s*(```+)%s*(.-)%s*$")
    if open then
      if fence and info == "" then
        blocks[#blocks + 1] = open
        open = nil
      else
        open.lines[#open.lines + 1] = line
      end
    elseif fence then
      local language, rest = info:match("^(%S*)%s*(.-)$")
      if language == "c" or language == "cpp" then
        open = {line = n, language = language, static = rest:find("%f[%w]static%f[^%w]") ~= nil,
                zlib = rest:find("%f[%w]zlib%f[^%w]") ~= nil, lines = {}}
      else
        open = {skip = true, lines = {}}
      end
    end
  end
  local kept = {}
  for _, b in ipairs(blocks) do if not b.skip then kept[#kept + 1] = b end end
  return kept
end

local function run(command)
  local pipe = assert(io.popen(command .. " 2>&1; echo \"status $?\""))
  local out = pipe:read("*a")
  pipe:close()
  local status = tonumber(out:match("status (%d+)%s*$"))
  return status, (out:gsub("status %d+%s*$", ""))
end

os.execute("mkdir -p " .. shell_quote(work))
local failures, built = 0, 0
for i = 8, #arg do
  local path = arg[i]
  for _, block in ipairs(host_blocks(read_file(path))) do
    local name = (path:gsub("[^%w]", "_")) .. "_" .. block.line
    local source = work .. "/" .. name .. (block.language == "c" and ".c" or ".cpp")
    local exe = work .. "/" .. name
    S.write_file(source, table.concat(block.lines, "\n") .. "\n")
    local compile = table.concat({
      block.language == "c" and shell_quote(cc) .. " -std=c99" or shell_quote(cxx) .. " -std=c++17",
      "-g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer",
      "-I" .. shell_quote(root .. "/include"), "-I" .. shell_quote(lua_include), shell_quote(source),
      "-o", shell_quote(exe), block.static and shell_quote(static_lib) or "", shell_quote(lua_library),
      block.zlib and "-lz" or "", "-ldl -lm -lpthread",
    }, " ")
    local status, out = run(compile)
    local where = path .. ":" .. block.line
    if status ~= 0 then
      failures = failures + 1
      print("FAIL " .. where .. ": does not build\n" .. out)
    else
      built = built + 1
      status, out = run(table.concat({
        "env", "LUA_CPATH=" .. shell_quote(module_dir .. "/?.so"),
        "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1", "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1",
        shell_quote(exe),
      }, " "))
      if status ~= 0 then
        failures = failures + 1
        print("FAIL " .. where .. ": exit " .. tostring(status) .. "\n" .. out)
      else
        print("ok   " .. where .. (block.static and " (linked in)" or " (through require)") .. ": " ..
              (out:gsub("\n+$", ""):gsub("\n", " | ")))
      end
    end
  end
end
if built + failures == 0 then
  print("FAIL no C or C++ block found")
  os.exit(1)
end
print(failures == 0 and "every C and C++ block builds and runs clean" or (failures .. " block(s) failed"))
os.exit(failures == 0 and 0 or 1)
