-- What decoded code may reach in the mar_decode fuzz state: the globals its
-- seeds use, and the marshal functions for decodes from inside a decode. No
-- io, os, debug, loaders of files, nor the block stream functions, which
-- trust their handles. Runs after the checker has taken what it needs.
local keep = {setmetatable = true, getmetatable = true, newproxy = true, rawequal = true, type = true,
              pairs = true, next = true, select = true, error = true, tostring = true, string = true}
local G, T = _G, Tolvane
for name in pairs(G) do if not keep[name] then G[name] = nil end end
G.Tolvane = {mar_encode = T.mar_encode, mar_decode = T.mar_decode, mar_clone = T.mar_clone}
