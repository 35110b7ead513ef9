#include "gui/command_runner.h"

#include "installer/words/card_problem.h"

bool CommandRunner::Run(std::function<void()> work, std::function<void()> done)
{
    if (m_busy)
        return false;
    Wait(); // the thread of the last command has ended its work already
    m_busy = true;
    const bool started = start_thread_guarded(
        m_thread,
        [this, work = std::move(work), done = std::move(done)]() mutable {
            work();
            Post([this, done = std::move(done)]() {
                Wait();
                m_busy = false;
                done();
            });
        },
        m_start);
    if (!started) {
        // The system has no thread to spare: nothing touched a card, and
        // the window says so once the caller has set up the command.
        m_busy = false;
        Post([this]() {
            m_notStarted(wxString::FromUTF8(card_problem_text({CardProblemKind::OUT_OF_MEMORY, 0, 0}).c_str()));
        });
    }
    return true;
}

void CommandRunner::Wait()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}
