// Control: conditionals run a procedure; loops and forall push a frame that
// the machine's run loop steps, and exit and stop unwind to one.
#include "zrepsx32/language/operator_support.h"

namespace zreps::wide {

using namespace operators;

namespace {

// Takes the object off the stack first, so that a procedure run here finds its own arguments on
// top. The status of `execute` is handed on unchanged.
int32_t opExec(M& m) noexcept {
    Object o = m.pop();
    return m.execute(o);
}
int32_t opIf(M& m) noexcept {
    Object procedure = m.top(0);
    Object condition = m.top(1);
    // Both types are checked before anything is dropped, so a refusal leaves the operands where
    // they were.
    if (condition.type != ObjectType::Boolean || procedure.type != ObjectType::Array) return kNo;
    m.operandCount -= 2;
    // The body runs only after both operands are gone, so it sees what the program had beneath
    // them.
    return condition.boolean ? m.executeProcedure(procedure) : kGo;
}
int32_t opIfElse(M& m) noexcept {
    Object otherwise = m.top(0);
    Object then = m.top(1);
    Object condition = m.top(2);
    if (condition.type != ObjectType::Boolean || then.type != ObjectType::Array || otherwise.type != ObjectType::Array)
        return kNo;
    m.operandCount -= 3;
    return m.executeProcedure(condition.boolean ? then : otherwise);
}
int32_t opRepeat(M& m) noexcept {
    Object procedure = m.top(0);
    Object count = m.top(1);
    // A count of 0 passes and still pushes a frame; only a negative count is refused.
    if (count.type != ObjectType::Integer || count.integer < 0 || procedure.type != ObjectType::Array) return kNo;
    m.operandCount -= 2;
    Frame frame;
    frame.kind = FrameKind::Repeat;
    frame.count = count.integer;
    frame.body = procedure;
    return m.pushFrame(frame);
}
int32_t opFor(M& m) noexcept {
    Object procedure = m.top(0);
    Object limit = m.top(1);
    Object step = m.top(2);
    Object initial = m.top(3);
    if (!isNumber(limit) || !isNumber(step) || !isNumber(initial) || procedure.type != ObjectType::Array) return kNo;
    m.operandCount -= 4;
    if (m.frameCount >= kExecutionDepth) return m.pushFrame(Frame{});  // notes the spent budget
    // This slot is filled in place and may hold what an earlier frame left, so index, count and
    // subject are reset here as well.
    Frame& frame = m.frames[m.frameCount++];
    frame.kind = FrameKind::For;
    // The limit's type plays no part: `0 1 5.5` counts in integers, `0 0.5 2` does not.
    frame.forIntegers = initial.type == ObjectType::Integer && step.type == ObjectType::Integer;
    frame.index = 0;
    frame.count = 0;
    frame.forValue = number(initial);
    frame.forStep = number(step);
    frame.forLimit = number(limit);
    frame.body = procedure;
    frame.subject = Object{};
    return kGo;
}
int32_t opLoop(M& m) noexcept {
    Object procedure = m.pop();
    if (procedure.type != ObjectType::Array) return kNo;
    Frame frame;
    frame.kind = FrameKind::Loop;
    frame.body = procedure;
    return m.pushFrame(frame);
}
int32_t opForAll(M& m) noexcept {
    Object procedure = m.top(0);
    Object subject = m.top(1);
    if (procedure.type != ObjectType::Array ||
        (subject.type != ObjectType::Array && subject.type != ObjectType::String && subject.type != ObjectType::Dictionary))
        return kNo;
    m.operandCount -= 2;
    Frame frame;
    frame.kind = FrameKind::ForAll;
    frame.body = procedure;
    // With the operands dropped, the frame is what keeps the subject reachable; the collector
    // marks the body and subject of the frames.
    frame.subject = subject;
    return m.pushFrame(frame);
}
int32_t opExit(M&) noexcept { return kExitLoop; }
int32_t opStop(M&) noexcept { return kStopped; }
// The frame goes on before the procedure is executed, so that it lies beneath whatever the
// procedure pushes and a `stop` in there can unwind to it.
int32_t opStopped(M& m) noexcept {
    Object procedure = m.pop();
    Frame frame;
    frame.kind = FrameKind::Stopped;
    if (m.pushFrame(frame) != kGo) return kNo;
    return m.execute(procedure);
}
int32_t opCountExecStack(M& m) noexcept { return m.push(M::makeInteger(m.frameCount)); }
int32_t opQuit(M&) noexcept { return kNo; }  // the program ends without an image

// Each number equals how many operands the function takes. The functions read that deep without
// testing `operandCount` themselves, so the two must change together.
const OperatorEntry kEntries[] = {
    {"forall", 2, opForAll}, {"exec", 1, opExec}, {"if", 2, opIf}, {"ifelse", 3, opIfElse}, {"repeat", 2, opRepeat},
    {"for", 4, opFor}, {"loop", 1, opLoop}, {"exit", 0, opExit}, {"stop", 0, opStop}, {"stopped", 1, opStopped},
    {"countexecstack", 0, opCountExecStack}, {"quit", 0, opQuit},
};

}  // namespace

// A const object at namespace scope is local to its file unless it is declared extern.
extern const OperatorFamily kControlOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
