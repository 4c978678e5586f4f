/*
 * Listens on loopback, records each GET or POST it receives and answers from a queue of prepared
 * answers, or with the default once that queue is empty. The server's threads run handle while the
 * test's thread sets answers and reads the records, so both sides share their state under one
 * mutex. A condition variable lets the test keep one request waiting. An answer is picked as its
 * request arrives, so answers and holds have to be set before the request is triggered.
 */
#include "recordingserver.h"

#include <algorithm>
#include <chrono>

RecordingServer::RecordingServer(std::unique_ptr<httplib::Server> server, int port)
    : _server(std::move(server))
{
    const auto handler
        = [this](const httplib::Request &request, httplib::Response &response) { handle(request, response); };
    _server->Get(".*", handler);
    _server->Post(".*", handler);
    if (port == 0)
        _port = _server->bind_to_any_port("127.0.0.1");
    else
        _port = _server->bind_to_port("127.0.0.1", port) ? port : -1;
    // A port that could not be bound is reported by port(); nothing listens.
    if (_port <= 0)
        return;
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // Returning only once the server runs lets a test send at once, and lets the destructor's
    // stop() act on a running server.
    while (!_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RecordingServer::~RecordingServer()
{
    // A handler still held would otherwise keep its thread, and so the join below, waiting until
    // its 10 s run out.
    release();
    _server->stop();
    if (_thread.joinable())
        _thread.join();
}

QString RecordingServer::url(const char *scheme) const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(_port);
}

void RecordingServer::setAnswers(std::vector<Answer> answers)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _answers.assign(answers.begin(), answers.end());
}

void RecordingServer::setDefaultAnswer(Answer answer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _defaultAnswer = std::move(answer);
}

void RecordingServer::holdNext()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _holdNext = true;
    // Clears an earlier release, which would let the next hold end at once.
    _release = false;
}

void RecordingServer::release()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set under the lock, so that a handler between testing the flag and going to sleep cannot
        // miss it.
        _release = true;
    }
    _released.notify_all();
}

bool RecordingServer::isHolding() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _holding;
}

std::vector<RecordingServer::Request> RecordingServer::requests() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
}

int RecordingServer::count() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_requests.size());
}

void RecordingServer::setAnswerDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _answerDelay = delay;
}

int RecordingServer::maxConcurrent() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _maxActive;
}

void RecordingServer::reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The default answer, the answer delay and the highest concurrency are kept; a test that needs
    // others sets them itself.
    _requests.clear();
    _answers.clear();
    _holdNext = false;
    _streamed = 0;
}

void RecordingServer::handle(const httplib::Request &request, httplib::Response &response)
{
    std::unique_lock<std::mutex> lock(_mutex);
    ++_active;
    _maxActive = std::max(_maxActive, _active);
    // Recorded before any hold or delay, so count() already includes a request that is being held.
    _requests.push_back({ request.method, request.target, request.body,
        request.has_header("Content-Type") ? request.get_header_value("Content-Type") : std::string() });
    Answer answer = _defaultAnswer;
    if (!_answers.empty()) {
        answer = _answers.front();
        _answers.pop_front();
    }
    if (_holdNext) {
        _holdNext = false;
        _holding = true;
        // The wait gives up the lock, so isHolding() and count() work meanwhile. After 10 s the
        // answer goes out even without a release.
        _released.wait_for(lock, std::chrono::seconds(10), [this] { return _release; });
        _holding = false;
    }
    if (_answerDelay.count() > 0) {
        const auto delay = _answerDelay;
        // Sleeping without the lock lets other requests enter and be counted as active at the same
        // time.
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    --_active;
    response.status = answer.status;
    if (answer.streamBytes == 0) {
        response.set_content(answer.body, "application/json");
        return;
    }
    // Runs on the server's thread after the handler, without the lock.
    const auto piece
        = [this, prefix = answer.body, total = answer.streamBytes](size_t offset, httplib::DataSink &sink) {
              static const std::string filler(64 * 1024, 'x');
              const char *data = filler.data();
              // The last piece is cut to what is left: with 100000 bytes in total, 65536 go first
              // and then 34464.
              size_t length = static_cast<size_t>(std::min<uint64_t>(filler.size(), total - offset));
              if (offset < prefix.size()) {
                  data = prefix.data() + offset;
                  // A prefix of 60 bytes is sent as a piece of its own; the next call starts at
                  // offset 60 with filler.
                  length = std::min(length, prefix.size() - offset);
              }
              if (!sink.write(data, length))
                  return false; // the client has gone
              _streamed += length;
              return true;
          };
    if (answer.chunked) {
        response.set_chunked_content_provider(
            "application/json", [piece, total = answer.streamBytes](size_t offset, httplib::DataSink &sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                return piece(offset, sink);
            });
    } else {
        response.set_content_provider(static_cast<size_t>(answer.streamBytes), "application/json",
            [piece](size_t offset, size_t, httplib::DataSink &sink) { return piece(offset, sink); });
    }
}
