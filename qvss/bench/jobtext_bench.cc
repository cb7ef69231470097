// jobtext_bench [--rounds N] [--width N]: reading a V3 job text whose nested
// aliases expand to as many nodes as the loader's alias guard lets through,
// against the same document written out without aliases (the text a user
// could send instead, the same tree node for node), in CPU time. Each phase of the read
// (loading with the guard, lowering the keys, the whole read, the read and the
// conversion a submit does) is timed for both, and the ratio printed; a read
// that takes time in proportion to the expanded tree stays near 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "qv/yaml.h"
#include "qvss/bench/rounds.h"
#include "qvss/common/jobconfig/parse/convert.h"
#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/common/jobconfig/parse/v3_codec.h"

namespace {

// Levels of lists, each `width` uses of the level below; the deepest level
// is as many aliases as fit under the guard's bound with the rest of the
// document.
std::string AliasText(int width, int levels) {
  std::string t = "version: v3\nx0: &l0 [";
  for (int i = 0; i < width; ++i) t += i ? ", lol" : "lol";
  t += "]\n";
  for (int l = 1; l < levels; ++l) {
    t += "x" + std::to_string(l) + ": &l" + std::to_string(l) + " [";
    for (int i = 0; i < width; ++i) t += (i ? ", *l" : "*l") + std::to_string(l - 1);
    t += "]\n";
  }
  return t;
}

size_t Expanded(const YAML::Node& n) {
  size_t count = 1;
  if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) count += Expanded(it->first) + Expanded(it->second);
  } else if (n.IsSequence()) {
    for (const auto& e : n) count += Expanded(e);
  }
  return count;
}

// The document in flow style with every alias written out where it is used
// (yaml-cpp's emitter would write the aliases again). Its scalars are plain
// words.
std::string Written(const YAML::Node& n) {
  std::string t;
  if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) t += (t.empty() ? "" : ", ") + Written(it->first) + ": " + Written(it->second);
    return "{" + t + "}";
  }
  if (n.IsSequence()) {
    for (const auto& e : n) t += (t.empty() ? "" : ", ") + Written(e);
    return "[" + t + "]";
  }
  return n.IsScalar() ? n.Scalar() : "null";
}

// The largest document of the shape above that the guard still loads.
std::string GuardBoundText(int width) {
  std::string best;
  for (int levels = 2; levels < 40; ++levels) {
    std::string t = AliasText(width, levels);
    try {
      qv::LoadYaml(t);
    } catch (const YAML::Exception&) {
      break;
    }
    best = t;
  }
  return best;
}

// CPU time of the calling thread: the read is single-threaded, and this
// keeps the figures steady on a busy machine.
double Seconds(const std::function<void()>& f) {
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
  };
  const double t0 = now();
  f();
  return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, width = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--width")) width = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: jobtext_bench [--rounds N] [--width N]\n");
      return 2;
    }
  }
  const std::string aliased = GuardBoundText(width);
  if (aliased.empty()) {
    std::fprintf(stderr, "no document of width %d passes the alias guard\n", width);
    return 1;
  }
  const YAML::Node tree = qv::LoadYaml(aliased);
  const std::string plain = Written(tree) + "\n";
  std::printf("aliased text: %zu bytes, expands to %zu nodes (guard bound %zu); plain text of the same tree: %zu bytes\n",
              aliased.size(), Expanded(tree), aliased.size() + qv::kYamlNodeAllowance, plain.size());

  const YAML::Node aliasedTree = qv::LoadYaml(aliased), plainTree = qv::LoadYaml(plain);
  struct Phase {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Phase> phases = {
      {"load with the guard", [](const std::string& t) { (void)qv::LoadYaml(t); }},
      {"lower the keys (loaded)",
       [&](const std::string& t) { (void)qvss::parse::LowerKeys(&t == &aliased ? aliasedTree : plainTree); }},
      {"read (parseContentByV3)", [](const std::string& t) { (void)qvss::parse::parseContentByV3(t); }},
      {"read and convert (submit)",
       [](const std::string& t) {
         (void)qvss::parse::OmniParseToV3(t);
         (void)qvss::parse::ConfigConvert(t);
       }},
  };
  for (const Phase& p : phases) {
    std::vector<double> a, b, ratio;
    for (int r = 0; r < rounds; ++r) {
      // The order turns every round, so neither side always runs warm.
      double ta, tb;
      if (r % 2) {
        tb = Seconds([&] { p.run(plain); });
        ta = Seconds([&] { p.run(aliased); });
      } else {
        ta = Seconds([&] { p.run(aliased); });
        tb = Seconds([&] { p.run(plain); });
      }
      a.push_back(ta);
      b.push_back(tb);
      ratio.push_back(ta / tb);
    }
    auto sa = qvbench::SpreadOf(a), sb = qvbench::SpreadOf(b), sr = qvbench::SpreadOf(ratio);
    std::printf("%-28s aliased %8.1f ms   plain %8.1f ms   ratio %.2f (%.2f-%.2f)\n", p.name, sa.median * 1e3,
                sb.median * 1e3, sr.median, sr.lo, sr.hi);
  }
  return 0;
}
