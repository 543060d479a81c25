#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace PxIpcBench {

// Echoes every block of `size` bytes back, one thread per connection: the floor of what a
// loopback request/reply of that size costs on this machine.
class RawEchoServer {
public:
    explicit RawEchoServer(size_t size)
        : size_(size), acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        acceptThread_ = std::thread([this] {
            for (;;) {
                auto socket = std::make_shared<boost::asio::ip::tcp::socket>(context_);
                boost::system::error_code error;
                acceptor_.accept(*socket, error);
                if (error || stopping_) return;
                socket->set_option(boost::asio::ip::tcp::no_delay(true));
                echoThreads_.emplace_back([socket, size = size_] {
                    std::vector<char> block(size);
                    boost::system::error_code ec;
                    while (!ec) {
                        boost::asio::read(*socket, boost::asio::buffer(block), ec);
                        if (!ec) boost::asio::write(*socket, boost::asio::buffer(block), ec);
                    }
                });
            }
        });
    }
    ~RawEchoServer() {
        stopping_ = true;
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket poke(context_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        acceptThread_.join();
        for (auto& thread : echoThreads_) thread.join();
    }
    uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    size_t size_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread acceptThread_;
    std::vector<std::thread> echoThreads_;
    std::atomic<bool> stopping_{false};
};

}  // namespace PxIpcBench
