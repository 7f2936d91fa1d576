// The local HTTP server beside nginx, both on loopback in the same run:
//   requests per second on "/ping" under wrk -c 64 (ours as televisions get it, each answer
//   closing its connection; and with its length on kept-alive connections, as a Roku gets it),
//   and MB/s of one 1 GB document-root file fetched by curl.
// Usage: http_server_bench [seconds per wrk run, default 10] [file size in MiB, default 1024]
#include "KRVNCommon/KRVNLogger.h"
#include "tests/support/FeatureSwitches.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Turns on all three television switches, so the features object allows a Roku once main makes one
// the current device.
class RokuSwitches : public tavtest::FeatureSwitches {
public:
    RokuSwitches() { roku = chromecast = fireTV = true; }
};

class Roku : public KRVNRendererDevice {
public:
    KRVNMediaRendererType mrType() const override { return KRVNMediaRendererTypeRoku; }
};

// Lets main change the current device under a running server: main keeps one shared_ptr to it and
// the server's options hold another. Nothing locks current, so assign it only between wrk runs,
// after wrkRate has returned.
class SwitchableDevices : public KRVNHTTPDeviceDirectory {
public:
    std::shared_ptr<KRVNRendererDevice> current;
    std::shared_ptr<KRVNRendererDevice> currentRendererDevice() const override { return current; }
};

// Runs the command through the shell and returns its standard output up to end of file. The exit
// status is dropped and a failed popen gives an empty string, so callers judge success by the text
// alone.
std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

double wrkRate(const std::string& url, int seconds)
{
    const std::string out = capture("wrk -t 2 -c 64 -d " + std::to_string(seconds) + "s " + url + " 2>&1");
    // 13 is the length of "Requests/sec:", and atof skips the blanks after it: "Requests/sec:
    // 51234.56" gives 51234.56. Without that label the rate is 0.
    const size_t at = out.find("Requests/sec:");
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

double downloadMBps(const std::string& url)
{
    const std::string out = capture("curl -s -o /dev/null -w '%{speed_download}' " + url);
    // curl reports bytes per second, so 250000000 becomes 250.0 decimal MB/s; empty output becomes
    // 0.
    return std::atof(out.c_str()) / 1e6;
}

// A ratio above 1 means ours is faster; a peer figure of 0 prints 0.00 instead of dividing by
// zero.
void line(const std::string& figure, double ours, double peer, const std::string& unit)
{
    std::printf("%s: ours %.1f %s, nginx %.1f %s, ratio %.2f\n", figure.c_str(), ours, unit.c_str(), peer, unit.c_str(),
                peer > 0 ? ours / peer : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const long mebibytes = argc > 2 ? std::atol(argv[2]) : 1024;
    KRVNLogger::instance().setStderrLoggingEnabled(false);

    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char folderTemplate[] = "/tmp/tavrimo-http-bench.XXXXXX";
    if (!::mkdtemp(folderTemplate)) {
        return 1;
    }
    const fs::path work = folderTemplate;
    const fs::path root = work / "root";
    fs::create_directories(root);
    // nginx does not create the folder of its error log, so it has to exist before the start.
    fs::create_directories(work / "nginx" / "logs");
    {
        // The block closes the stream, so the whole file is written before either server reads it.
        std::ofstream file(root / "big.bin", std::ios::binary);
        std::mt19937_64 random(42);
        // 131072 words of 8 bytes; the default 1024 rounds give 1 GiB.
        std::vector<uint64_t> block(1 << 17); // 1 MiB
        for (long i = 0; i < mebibytes; ++i) {
            for (auto& word : block) {
                word = random();
            }
            file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }

    auto devices = std::make_shared<SwitchableDevices>();
    KRVNHTTPServer::Options options;
    options.firstPort = 0;
    options.bindAddress = "127.0.0.1";
    options.documentRoot = root.string();
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    options.devices = devices;
    options.features = std::make_shared<RokuSwitches>();
    KRVNHTTPServer server(options);
    if (!server.start()) {
        std::cerr << "our server did not start\n";
        return 1;
    }
    const std::string ours = "http://127.0.0.1:" + std::to_string(server.port());

    // nginx needs its port written in the configuration, so one is derived from the process id:
    // 12345 gives 18345.
    const int nginxPort = 18000 + static_cast<int>(::getpid() % 2000);
    const fs::path conf = work / "nginx" / "nginx.conf";
    {
        std::ofstream out(conf);
        // "daemon off" keeps nginx the child whose pid spawnChild returned, which the later kill
        // and waitpid rely on. "user root" lets workers started by root read the document root,
        // since mkdtemp's folder is open to its owner only.
        out << "daemon off;\nmaster_process on;\nworker_processes 2;\nuser root;\npid " << (work / "nginx" / "nginx.pid").string()
            << ";\nerror_log " << (work / "nginx" / "logs" / "error.log").string()
            << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
            << "  client_body_temp_path " << (work / "nginx").string() << "/body;\n"
            << "  proxy_temp_path " << (work / "nginx").string() << "/proxy;\n"
            << "  fastcgi_temp_path " << (work / "nginx").string() << "/fastcgi;\n"
            << "  uwsgi_temp_path " << (work / "nginx").string() << "/uwsgi;\n"
            << "  scgi_temp_path " << (work / "nginx").string() << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << nginxPort << ";\n    root " << root.string() << ";\n"
            << "    location = /ping { default_type text/plain; return 200 \"pong\"; }\n  }\n}\n";
    }
    ChildOptions inPath;
    inPath.searchPath = true;
    const pid_t nginx = spawnChild({"nginx", "-p", (work / "nginx").string(), "-c", conf.string()}, inPath);
    if (nginx < 0) {
        std::cerr << "nginx cannot run (is nginx-light installed?)\n";
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string peer = "http://127.0.0.1:" + std::to_string(nginxPort);
    // Comparing the body also catches another program answering on this port.
    if (capture("curl -s " + peer + "/ping") != "pong") {
        std::cerr << "nginx did not start (is nginx-light installed?)\n";
        ::kill(nginx, SIGTERM);
        ::waitpid(nginx, nullptr, 0);
        return 1;
    }

    // Measured once and used as the peer figure for both "/ping" lines.
    const double nginxPing = wrkRate(peer + "/ping", seconds);
    line("/ping requests per second (answer closes the connection)", wrkRate(ours + "/ping", seconds), nginxPing, "req/s");
    devices->current = std::make_shared<Roku>();
    line("/ping requests per second (with length, kept alive)", wrkRate(ours + "/ping", seconds), nginxPing, "req/s");
    devices->current.reset();

    downloadMBps(ours + "/big.bin"); // both read the file from the page cache
    // The two downloads may be evaluated in either order, but one ends before the other begins, so
    // they never compete.
    line("1 GB file download", downloadMBps(ours + "/big.bin"), downloadMBps(peer + "/big.bin"), "MB/s");

    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    server.stop();
    // Comes last, once both servers that use this folder have ended.
    fs::remove_all(work);
    return 0;
}
