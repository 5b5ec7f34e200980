// standin_scripts: the script runner [48] for daemons under test.  It runs
// nothing; every run is recorded with the event "run" and answered as
// below.
//
//   [48]      command 1 (SCRIPTS_CMD_RUN) with OBJ_ID n: event "run n",
//             answer {OBJ_ID n, string 1 the output set by `output n TEXT`
//             (default empty)}
//   [48,2]    command 1 with key 101 the script text: event "run text";
//             answered empty when a request
//   [48,5]    holder: key 501 the note (default empty)
//   [48,101]  map of scripts (key 102 the name), empty by default
//
// Own directive:
//   output ID TEXT    the output a run of script ID answers
#include <map>

#include "engine.h"
#include "services.h"
#include "vo/bus/ids.h"

namespace {

using namespace standin;

class ScriptsService : public Service {
public:
    std::string defaults() const override {
        return "handler 2\n"
               "holder 5 str:501=\"\"\n"
               "map 101\n";
    }

    bool directive(Engine&, const scenario::Line& l, Op& op, std::string& err) override {
        if (l.word != "output") return false;
        u32 id = 0;
        if (l.args.size() != 2 || !scenario::parseU32(l.args[0], id)) {
            err = "takes ID TEXT";
            return true;
        }
        std::string text = l.args[1];
        op = [this, id, text] { outputs_[id] = text; };
        return true;
    }

    bool serve(Engine&, vo::Handler&, u32 h, const message& req, u32 cmd, message& out,
               std::string& event) override {
        if (cmd != SCRIPTS_CMD_RUN) return false;
        if (h == LOOP) {
            u32 id = req.get<u32>(vo::OBJ_ID, vo::ID_NONE);
            event = "run " + std::to_string(id);
            out = message();
            out.insert<u32>(vo::OBJ_ID, id);
            auto it = outputs_.find(id);
            out.insert<std::string>(SCRIPTS_KEY_OUTPUT, it == outputs_.end() ? "" : it->second);
            return true;
        }
        if (h == SCRIPTS_H_RUN) {
            event = "run text";
            out = message();
            return true;
        }
        return false;
    }

private:
    std::map<u32, std::string> outputs_;
};

}  // namespace

int main(int argc, char** argv) {
    ScriptsService svc;
    return standin::standinMain(argc, argv, svc);
}
