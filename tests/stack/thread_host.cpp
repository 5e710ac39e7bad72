// Runs a Lua script on a thread whose C stack is as small as a host may
// give one, with Tolvane loaded the ordinary way through require (LUA_CPATH):
//   tolvane_stack_thread_<lua51|luajit> STACK_KIB SCRIPT [ARGS...]
// arg[0] is the script and arg[-1] this program, as the interpreters set
// them. Exits 0 when the script ran to its end, 1 when it raised (the error
// on stderr), 2 when the thread could not start; a crash is the signal's.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "lua.hpp"

namespace {

struct Run {
    int argc;
    char **argv;  // this program, STACK_KIB, SCRIPT, ARGS
    int status;
};

void *run_script(void *arg) {
    auto *run = static_cast<Run *>(arg);
    lua_State *L = luaL_newstate();
    if (L == nullptr) {
        std::fprintf(stderr, "cannot create a Lua state\n");
        return nullptr;
    }
    luaL_openlibs(L);
    lua_createtable(L, run->argc, 2);
    lua_pushstring(L, run->argv[0]);
    lua_rawseti(L, -2, -1);
    for (int i = 2; i < run->argc; ++i) {
        lua_pushstring(L, run->argv[i]);
        lua_rawseti(L, -2, i - 2);
    }
    lua_setglobal(L, "arg");
    int status = luaL_loadfile(L, run->argv[2]);
    if (status == 0) {
        for (int i = 3; i < run->argc; ++i) lua_pushstring(L, run->argv[i]);
        status = lua_pcall(L, run->argc - 3, 0, 0);
    }
    if (status != 0) std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    run->status = status == 0 ? 0 : 1;
    lua_close(L);
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s STACK_KIB SCRIPT [ARGS...]\n", argv[0]);
        return 2;
    }
    size_t kib = std::strtoul(argv[1], nullptr, 10);
    pthread_attr_t attr;
    pthread_t thread;
    Run run{argc, argv, 1};
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kib * 1024) != 0 ||
        pthread_create(&thread, &attr, run_script, &run) != 0) {
        std::fprintf(stderr, "%s: cannot start a thread with a stack of %zu KiB\n", argv[0], kib);
        return 2;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return run.status;
}
