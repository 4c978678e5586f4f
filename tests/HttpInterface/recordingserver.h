#pragma once

#include <httplib.h>

#include <condition_variable>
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
    };
    struct Request
    {
        std::string method;
        std::string target; // path and query string as sent
        std::string body;
        std::string contentType; // empty when the request had none
    };

    explicit RecordingServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>());
    ~RecordingServer();

    QString url(const char *scheme = "http") const;
    void setAnswers(std::vector<Answer> answers);
    void setDefaultAnswer(Answer answer);
    void holdNext();
    void release();
    bool isHolding() const;
    std::vector<Request> requests() const;
    int count() const;
    void reset();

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
};
