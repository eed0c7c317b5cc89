// A local instance for the list benchmarks: writes list bodies of a given size and
// serves them over HTTP, so a list command is timed with its fetch included.
//   list_server gen KIND N FILE     writes the body of N items of KIND (agents, tickets)
//   list_server serve DIR           serves GET /api/agents from DIR/agents.json and
//                                   /api/tickets from DIR/tickets.json; prints the port
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string _agent(long i) {
  const char* stages[] = {"prod", "dev", "staging"};
  std::string n = std::to_string(i);
  return "{\"key\": \"agent-" + n + "\", \"label\": \"Routing agent number " + n +
         " — triage\", \"stage\": \"" + stages[i % 3] +
         "\", \"llm\": true, \"description\": \"Routes tickets to a team\", \"effective\": "
         "{\"provider\": \"openai-main\", \"model\": "
         "\"gpt-4o-mini\", \"temperature\": 0.2}, \"tools\": [\"search\", \"ticket.update\"], "
         "\"created_at\": \"2024-05-01T10:00:00Z\", \"version\": " +
         std::to_string(i % 17 + 1) + "}";
}

std::string _ticket(long i) {
  const char* states[] = {"open", "pending", "closed"};
  std::string n = std::to_string(i);
  return "{\"id\": " + n + ", \"status\": \"" + states[i % 3] + "\", \"priority\": \"P" +
         std::to_string(i % 4 + 1) +
         "\", \"team\": \"network\", \"category\": \"incident\", \"title\": \"VPN drops every "
         "few minutes for site " +
         n +
         "\", \"requester\": {\"name\": \"Ana Lopes\", \"email\": \"ana@example.com\"}, "
         "\"score\": 0.875, \"created_at\": \"2024-05-01T10:00:00Z\"}";
}

int _gen(const std::string& kind, long n, const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  bool agents = kind == "agents";
  out << "{\"" << (agents ? "agents" : "tickets") << "\": [";
  for (long i = 0; i < n; ++i) out << (i ? ", " : "") << (agents ? _agent(i) : _ticket(i));
  out << "]";
  if (!agents) out << ", \"total\": " << n;
  out << "}";
  return out.good() ? 0 : 1;
}

std::string _read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int _serve(const std::string& dir) {
  httplib::Server server;
  for (const char* kind : {"agents", "tickets"}) {
    std::string body = _read(dir + "/" + kind + ".json");
    server.Get(std::string("/api/") + kind,
               [body](const httplib::Request&, httplib::Response& res) {
                 res.set_content(body, "application/json");
               });
  }
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 5) return _gen(argv[2], std::stol(argv[3]), argv[4]);
  if (mode == "serve" && argc == 3) return _serve(argv[2]);
  std::fprintf(stderr, "usage: list_server gen KIND N FILE | list_server serve DIR\n");
  return 2;
}
