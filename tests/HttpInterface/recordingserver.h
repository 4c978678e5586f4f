#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QString>

// A stand-in platform on 127.0.0.1: records every request and answers from a
// table (in order; the default answer once the table is used up). The next
// request can be held until the test releases it.
class RecordingServer
{
public:
    struct Answer
    {
        int status = 200;
        std::string body;
        // When not 0: the body is the text above followed by 'x' up to this
        // many bytes, made piece by piece as it is sent (never held whole),
        // announced by its Content-Length or sent chunked. Sending stops when
        // the client goes away.
        uint64_t streamBytes = 0;
        bool chunked = false;
    };
    struct Request
    {
        std::string method;
        std::string target; // path and query string as sent
        std::string body;
        std::string contentType; // empty when the request had none
    };

    // port 0: any free port.
    explicit RecordingServer(
        std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(), int port = 0);
    ~RecordingServer();

    QString url(const char *scheme = "http") const;
    int port() const { return _port; }
    void setAnswers(std::vector<Answer> answers);
    void setDefaultAnswer(Answer answer);
    void holdNext();
    void release();
    // Every answer waits this long after its request arrived (a slow
    // platform, so that overlapping requests would overlap here).
    void setAnswerDelay(std::chrono::milliseconds delay);
    // The most requests handled at the same time so far.
    int maxConcurrent() const;
    bool isHolding() const;
    std::vector<Request> requests() const;
    int count() const;
    void reset();
    // Bytes of streamed answers the server got onto the wire so far (all
    // answers together).
    uint64_t streamed() const { return _streamed.load(); }

private:
    void handle(const httplib::Request &request, httplib::Response &response);

    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = -1;
    mutable std::mutex _mutex;
    std::condition_variable _released;
    std::deque<Answer> _answers;
    Answer _defaultAnswer { 200, "{\"isError\":false}" };
    std::vector<Request> _requests;
    bool _holdNext = false;
    bool _holding = false;
    bool _release = false;
    std::chrono::milliseconds _answerDelay { 0 };
    int _active = 0;
    int _maxActive = 0;
    std::atomic<uint64_t> _streamed { 0 };
};
