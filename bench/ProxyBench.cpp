// The media proxy's throughput on loopback beside the origin itself, in the same run: a
// file of N MiB (default 512) served by a private nginx, fetched by curl directly and
// through the proxy (which relays it as a television gets it). Prints MB/s of each and
// their ratio.
// Usage: proxy_bench [file size in MiB, default 512]; PROXY_BENCH_THREADS sets the
// proxy's I/O threads (default 2).
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/server/KRVNProxyContext.h"
#include "KRVNDLNA/server/KRVNProxyService.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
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

// Runs the command through the shell and returns all it wrote to stdout, read to the end before
// pclose() reaps the shell. The exit status is dropped, so a command that failed is known only by
// its text; main() therefore compares the ping's whole answer with "pong".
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

// curl throws the body away and prints its average speed in bytes per second, so dividing by 1e6
// gives decimal megabytes: 250000000 becomes 250.0. Text that does not begin with a number counts
// as 0.
double downloadMBps(const std::string& url)
{
    const std::string out = capture("curl -s -o /dev/null -w '%{speed_download}' '" + url + "'");
    return std::atof(out.c_str()) / 1e6;
}

} // namespace

// The order matters: the big file and the configuration must be on disk before nginx starts, nginx
// must answer before the proxy is given its address, and the downloads run one after another so
// that they do not compete for the processor.
int main(int argc, char** argv)
{
    const long mebibytes = argc > 1 ? std::atol(argv[1]) : 512;
    KRVNLogger::instance().setStderrLoggingEnabled(false);
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folderTemplate[] = "/tmp/tavrimo-proxy-bench.XXXXXX";
    if (!::mkdtemp(folderTemplate)) {
        return 1;
    }
    const fs::path work = folderTemplate;
    const fs::path root = work / "root";
    fs::create_directories(root);
    fs::create_directories(work / "nginx" / "logs");
    {
        std::ofstream file(root / "big.mp4", std::ios::binary);
        // The fixed seed gives the same bytes in every run of a given size.
        std::mt19937_64 random(42);
        std::vector<uint64_t> block(1 << 17); // 1 MiB
        for (long i = 0; i < mebibytes; ++i) {
            for (auto& word : block) {
                word = random();
            }
            file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    // Taking the port from the process id keeps runs side by side mostly apart: pid 12345 gives
    // 20000 + 345 = 20345, and the range is 20000 to 21999.
    const int nginxPort = 20000 + static_cast<int>(::getpid() % 2000);
    const fs::path conf = work / "nginx" / "nginx.conf";
    {
        const std::string dir = (work / "nginx").string();
        std::ofstream out(conf);
        // With no daemon and no master process, nginx stays the very process that was started, so
        // one SIGTERM and one waitpid() end it. The temporary paths all lie in the work folder, so
        // the system's own directories need not be writable.
        out << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
            << "error_log " << dir << "/logs/error.log;\nevents { worker_connections 256; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  types { video/mp4 mp4; }\n"
            << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
            << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
            << "  scgi_temp_path " << dir << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << nginxPort << ";\n    root " << root.string() << ";\n"
            << "    location = /ping { default_type text/plain; return 200 \"pong\"; }\n  }\n}\n";
    }
    // The -e option sets the error log for the time before nginx has read the configuration.
    const pid_t nginx = spawnChild({"/usr/sbin/nginx", "-p", (work / "nginx").string(), "-c", conf.string(), "-e",
                                    (work / "nginx" / "logs" / "error.log").string()});
    if (nginx < 0) {
        std::cerr << "nginx cannot run (is nginx-light installed?)\n";
        return 1;
    }
    const std::string peer = "http://127.0.0.1:" + std::to_string(nginxPort);
    // Waits for nginx to listen: at most 100 tries with 50 ms between them, about five seconds
    // plus the time curl takes.
    for (int i = 0; i < 100 && capture("curl -s " + peer + "/ping") != "pong"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop ends on success and on running out of tries alike, so the answer is asked for once
    // more.
    if (capture("curl -s " + peer + "/ping") != "pong") {
        std::cerr << "nginx did not start (is nginx-light installed?)\n";
        ::kill(nginx, SIGTERM);
        ::waitpid(nginx, nullptr, 0);
        return 1;
    }

    KRVNProxyService::Options options;
    options.firstPort = 0;
    options.bindAddress = "127.0.0.1";
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    // Without the variable the option keeps its own default.
    if (const char* threads = std::getenv("PROXY_BENCH_THREADS")) {
        options.ioThreads = static_cast<size_t>(std::atoi(threads));
    }
    KRVNProxyService proxy(options);
    if (!proxy.start()) {
        std::cerr << "the proxy did not start\n";
        ::kill(nginx, SIGTERM);
        ::waitpid(nginx, nullptr, 0);
        return 1;
    }
    auto context = proxy.createContextForMediaItem(KRVNMediaItem::initWithUri(peer + "/big.mp4", std::string("big")));
    const std::string proxied = context->proxyURL().value_or(std::string());

    downloadMBps(peer + "/big.mp4"); // both read the file from the page cache
    const double direct = downloadMBps(peer + "/big.mp4");
    const double ours = downloadMBps(proxied);
    // A direct speed of 0 prints a ratio of 0.00 instead of dividing by zero; 500 MB/s against
    // 1000 prints 0.50.
    std::printf("%ld MiB file download: ours (through the proxy) %.1f MB/s, nginx directly %.1f MB/s, ratio %.2f\n",
                mebibytes, ours, direct, direct > 0 ? ours / direct : 0.0);
    std::fflush(stdout);

    // The proxy stops before the origin it relays from, and the folder goes only after waitpid()
    // has seen nginx end, as its logs and pid file live there.
    proxy.stop();
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    fs::remove_all(work);
    return 0;
}
