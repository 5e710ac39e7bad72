-- Runs the Lua examples of Markdown files and compares what they print with
-- the `-->` lines written beside or under them (the conventions are near the
-- top of docs/manual.md, "How to read the examples").
--
--   lua5.1 tests/docs/run_doc_tests.lua README.md docs/manual.md
--
-- Every block fenced as ```lua runs in a process of its own, under the
-- interpreter running this script, as a file named example.lua after
-- `require "Tolvane"`; its lines keep their numbers within the block, so an
-- error position reads example.lua:LINE with LINE counted from the block's
-- first line. A block of another language, one without an info string, and
-- one fenced ```lua no-run are listed as not run; one fenced ```lua luajit
-- (LuaJIT only: its FFI) is listed as skipped under any other interpreter,
-- a line that make test's summary shows. Each says why. (The C and C++
-- blocks are run by run_host_snippets.lua.) A fault is reported as
-- FILE:LINE with the line of the Markdown file, and the exit status is 1.
--
-- Each example runs in a child: output of the module's `dump` goes to the C
-- library's standard output, which no Lua code can capture in its own
-- process, but a pipe from a child sees it in order with `print`.

local INTERPRETER = type(jit) == "table" and "luajit" or "lua5.1"
local KNOWN_TAGS = {["lua5.1"] = true, luajit = true}
local CHUNK_NAME = "example.lua"
-- Separates the output of one shown statement from the next; a byte no
-- example prints.
local MARK = "\1"

local read_file = require("test_support").read_file

local function split_lines(text)
  local lines = {}
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
  if text:sub(-1) == "\n" then lines[#lines] = nil end
  return lines
end

-- The fenced blocks of a Markdown text: {line = fence line, info = info
-- string, lines = {...}}. Indented fences (in a list) count too.
local function fenced_blocks(lines)
  local blocks, open = {}, nil
  for i, line in ipairs(lines) do
    local indent, fence, info = line:match("^(%s*)(```+)%s*(.-)%s*$")
    if open then
      if fence and #fence >= #open.fence and info == "" then
        blocks[#blocks + 1] = open
        open = nil
      else
        -- Lines of an indented block lose the fence's indentation.
        local body = line
        if open.indent ~= "" and body:sub(1, #open.indent) == open.indent then body = body:sub(#open.indent + 1) end
        open.lines[#open.lines + 1] = body
      end
    elseif fence then
      open = {line = i, info = info, fence = fence, indent = indent, lines = {}}
    end
  end
  if open then error(("line %d: a fence that is never closed"):format(open.line), 0) end
  return blocks
end

-- Whether a block runs here; when it does not, why.
-- Whether a block runs here; if not, why, and whether it runs under the
-- other interpreter.
local function runnable(info)
  local language, rest = info:match("^(%S*)%s*(.-)$")
  if language ~= "lua" then return false, language == "" and "no language" or "not Lua" end
  if rest:find("%f[%w]no%-run%f[^%w-]") then return false, "marked no-run" end
  if rest:find("%f[%w]luajit%f[^%w-]") and INTERPRETER ~= "luajit" then return false, "LuaJIT only", true end
  return true
end

-- An expectation text, its interpreter tag taken off: the text, or nil when
-- it is for the other interpreter.
local function for_this_interpreter(text, where)
  local tag, rest = text:match("^%[([^%]]+)%]%s?(.*)$")
  if not tag then return text end
  if not KNOWN_TAGS[tag] then error(where .. ": unknown interpreter tag [" .. tag .. "]", 0) end
  if tag == INTERPRETER then return rest end
  return nil
end

-- Splits a block into code and shown output. Returns the rewritten code
-- (as many lines as the block) and the groups of expectations, each
-- {first = block line of its first `-->`, lines = {{text, block line}},
-- error = true when it shows an error}.
local function parse_block(block, where_of)
  local code, groups, group = {}, {}, nil
  local segment_start = 1
  local function close_group()
    if group then
      groups[#groups + 1] = group
      group = nil
    end
  end
  for i, line in ipairs(block.lines) do
    local whole = line:match("^%s*%-%->%s?(.*)$")
    local before, inline
    if not whole then
      before, inline = line:match("^(.-%S)%s*%-%->%s?(.*)$")
      if before and before:match("^%s*%-%-") then before, inline = nil, nil end
    end
    local text = whole or inline
    if text then
      if inline then close_group() end
      if not group then group = {first = i, lines = {}, start = segment_start, index = #groups + 1} end
      segment_start = i + 1
      local shown = for_this_interpreter(text, where_of(i))
      if shown then
        if group.error then error(where_of(i) .. ": nothing may follow the error an example shows", 0) end
        if shown:match("^error: ") then group.error = true end
        group.lines[#group.lines + 1] = {shown, i}
      end
      -- The first line of a group becomes the code that closes its segment;
      -- later ones stay comments. Line numbers do not move.
      if i == group.first then
        code[i] = (before or "") .. "\0" .. group.index .. "\0"
      else
        code[i] = line
      end
    else
      close_group()
      code[i] = line
    end
  end
  close_group()
  -- Now that each group knows whether it shows an error, write its closing
  -- code, and open the error's protected function where its segment begins.
  for _, g in ipairs(groups) do
    local closer
    if g.error then
      closer = " end) "
      code[g.start] = "__doc.try(" .. g.index .. ", function() " .. code[g.start]
    else
      closer = " __doc.mark(" .. g.index .. ") "
    end
    code[g.first] = code[g.first]:gsub("%z" .. g.index .. "%z", closer)
  end
  return code, groups
end

-- Output as the docs show it: a tab as two blanks, no blanks at line ends.
local function shown_lines(text)
  local lines = {}
  if text == "" then return lines end
  for _, line in ipairs(split_lines(text)) do
    lines[#lines + 1] = (line:gsub("\t", "  "):gsub("%s+$", ""))
  end
  return lines
end

local function load_block(path, fence_line)
  local text = assert(read_file(path))
  for _, block in ipairs(fenced_blocks(split_lines(text))) do
    if block.line == fence_line then return block end
  end
  error(("%s:%d: no block begins here"):format(path, fence_line), 0)
end

-- The child: runs one block, writing MARK index MARK behind the output of
-- each shown statement, and MARK "done" MARK at the end.
local function child(path, fence_line)
  local block = load_block(path, fence_line)
  local code = parse_block(block, function(i) return ("%s:%d"):format(path, block.line + i) end)
  local Tolvane = require "Tolvane"
  local doc = {}
  function doc.mark(index)
    io.write(MARK, index, MARK)
  end
  function doc.try(index, fn)
    local ok, err = pcall(fn)
    if ok then
      io.write("(no error)\n")
    else
      io.write("error: ", tostring(err), "\n")
    end
    io.write(MARK, index, MARK)
  end
  rawset(_G, "__doc", doc)
  assert(rawequal(rawget(_G, "Tolvane"), Tolvane))
  local chunk, err = loadstring(table.concat(code, "\n"), "=" .. CHUNK_NAME)
  if not chunk then
    io.write(MARK, "fail:", err, MARK)
    return
  end
  local ok, run_err = pcall(chunk)
  if not ok then
    io.write(MARK, "fail:", tostring(run_err), MARK)
    return
  end
  io.write(MARK, "done", MARK)
end

local function shell_quote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

-- Maps "example.lua:N:" in a message to the Markdown line.
local function locate(message, block, path)
  return (message:gsub(CHUNK_NAME:gsub("%.", "%%.") .. ":(%d+):", function(n)
    return ("%s:%d:"):format(path, block.line + tonumber(n))
  end))
end

local function check_block(path, block, interpreter, script)
  local faults = {}
  local function fault(line, message)
    faults[#faults + 1] = ("%s:%d: %s"):format(path, line, message)
  end
  local function where_of(i) return ("%s:%d"):format(path, block.line + i) end
  local ok, parsed_or_err, groups = pcall(parse_block, block, where_of)
  if not ok then
    faults[#faults + 1] = parsed_or_err
    return faults
  end
  local command = ("%s %s --child %s %d 2>&1"):format(interpreter, shell_quote(script),
    shell_quote(path), block.line)
  local pipe = assert(io.popen(command, "r"))
  local output = pipe:read("*a")
  pipe:close()

  -- The output between marks, by group index.
  local segments, pos, finished = {}, 1, false
  while true do
    local s, e, token = output:find(MARK .. "([^" .. MARK .. "]*)" .. MARK, pos)
    if not s then break end
    local before = output:sub(pos, s - 1)
    pos = e + 1
    if token == "done" then
      finished = true
      if before ~= "" then segments.tail = before end
      break
    elseif token:sub(1, 5) == "fail:" then
      local shown = {}
      for _, l in ipairs(shown_lines(before)) do shown[#shown + 1] = l end
      fault(block.line, "the example raised an error that it does not show: " ..
        locate(token:sub(6), block, path) .. (#shown > 0 and ("\n  after printing:\n    " .. table.concat(shown, "\n    ")) or ""))
      return faults
    else
      segments[tonumber(token)] = (segments[tonumber(token)] or "") .. before
    end
  end
  if not finished then
    fault(block.line, "the example did not finish (its process died); it printed:\n" .. output)
    return faults
  end

  for _, g in ipairs(groups) do
    local got = shown_lines(segments[g.index] or "")
    local expected = g.lines
    local n = math.max(#got, #expected)
    for k = 1, n do
      local want, line = expected[k] and expected[k][1], expected[k] and expected[k][2]
      if want ~= got[k] then
        local at = line and block.line + line or block.line + (expected[#expected] and expected[#expected][2] or g.first)
        if want == nil then
          fault(at, ("the example prints a line that is not shown: %q"):format(got[k]))
        elseif got[k] == nil then
          fault(at, ("shown %q, but the example printed nothing more"):format(want))
        else
          fault(at, ("shown %q, but the example printed %q"):format(want, got[k]))
        end
        break
      end
    end
  end
  if segments.tail then
    fault(block.line, "the example prints lines after its last shown output: " ..
      table.concat(shown_lines(segments.tail), " / "))
  end
  return faults
end

local function main(args)
  if args[1] == "--child" then
    child(args[2], tonumber(args[3]))
    return 0
  end
  -- The interpreter with its own options (luajit -joff ...), for the children.
  local first = -1
  while arg[first - 1] do first = first - 1 end
  local words = {}
  for i = first, -1 do words[#words + 1] = shell_quote(arg[i]) end
  local interpreter = table.concat(words, " ")
  local script = arg[0]
  local failures = 0
  for _, path in ipairs(args) do
    local text, err = read_file(path)
    if not text then
      print("FAIL " .. tostring(err))
      failures = failures + 1
    else
      local ok, blocks = pcall(fenced_blocks, split_lines(text))
      if not ok then
        print(("FAIL %s: %s"):format(path, blocks))
        failures = failures + 1
        blocks = {}
      end
      for _, block in ipairs(blocks) do
        local runs, why, elsewhere = runnable(block.info)
        if runs then
          local faults = check_block(path, block, interpreter, script)
          if #faults == 0 then
            print(("ok   %s:%d"):format(path, block.line))
          else
            failures = failures + 1
            print(("FAIL %s:%d"):format(path, block.line))
            for _, f in ipairs(faults) do print("  " .. f:gsub("\n", "\n  ")) end
          end
        else
          print(("%s %s:%d (```%s: %s)"):format(elsewhere and "skip" or "not run", path, block.line, block.info, why))
        end
      end
    end
  end
  print(failures == 0 and ("every example matches under " .. INTERPRETER)
    or ("examples that do not match under " .. INTERPRETER .. ": see FAIL above"))
  return failures == 0 and 0 or 1
end

-- A status of 0 returns from the chunk, so that the interpreter closes the
-- Lua state as a script ends (every __gc runs before a leak check sees the
-- process end, make test-asan); os.exit(status, true) closes it under LuaJIT.
local status = main({...})
if status ~= 0 then os.exit(status, true) end
