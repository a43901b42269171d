"""The client's translation of restricted Python into trelvon.ast messages."""
import pytest

from trelvon.client import SyntaxNotSupported, program_from_functions, program_from_source
from trelvon.proto import ast_pb2


def body(source):
    return program_from_source(source).functions[0].body.statements


def test_functions_inputs_and_spans():
    program = program_from_source("""
def main(a, b):
    return helper(n=a)

def helper(n):
    pass
""")
    assert [f.name for f in program.functions] == ["main", "helper"]
    assert list(program.functions[0].io.inputs) == ["a", "b"]
    assert program.functions[1].HasField("io")
    ret = program.functions[0].body.statements[0]
    assert ret.span.start_line == 3
    call = ret.return_stmt.value.function_call
    assert call.name == "helper" and call.kwargs[0].name == "n"
    assert len(program.functions[1].body.statements) == 0


def test_calls_become_actions_functions_or_globals():
    (s0, s1, s2, s3) = body("""
def main(xs):
    a = web.fetch(url="u", _policies=[retry(3, on=["IOError"], backoff=2), timeout(30)])
    b = tools.count(items=xs)
    c = len(xs)
    msg.notify(text=a)
""")
    action = s0.assignment.value.action_call
    assert (action.module_name, action.action_name) == ("web", "fetch")
    assert [k.name for k in action.kwargs] == ["url"]
    retry, timeout = action.policies
    assert retry.retry_policy.max_retries == 3
    assert list(retry.retry_policy.exception_types) == ["IOError"]
    assert retry.retry_policy.backoff.seconds == 2
    assert timeout.timeout_policy.timeout.seconds == 30
    assert s1.assignment.value.action_call.module_name == "tools"
    assert s2.assignment.value.function_call.global_function == ast_pb2.GLOBAL_FUNCTION_LEN
    assert s3.action_call.action_name == "notify"


def test_statements_of_the_language():
    statements = body("""
def main(xs):
    a, b = parallel(m.f(x=1), m.g(y=2))
    parallel(m.f(x=1), m.g(y=2))
    ys = [m.h(v=x) for x in xs]
    [m.h(v=x) for x in xs]
    sleep(2)
    for i, x in enumerate(xs):
        if i == 0:
            continue
        elif i > 5 and x or not x:
            break
        else:
            pass
    while a < 3:
        a = a + 1
    try:
        z = m.boom()
    except (ValueError, KeyError) as e:
        z = -1
    except:
        z = None
    return {"a": a, "first": ys[0], "attr": z.field}
""")
    kinds = [s.WhichOneof("kind") for s in statements]
    assert kinds == ["assignment", "parallel_block", "assignment", "spread_action", "sleep_stmt",
                     "for_loop", "while_loop", "try_except", "return_stmt"]
    assert list(statements[0].assignment.targets) == ["a", "b"]
    assert len(statements[0].assignment.value.parallel_expr.calls) == 2
    assert statements[2].assignment.value.spread_expr.loop_var == "x"
    assert list(statements[5].for_loop.loop_vars) == ["i", "x"]
    cond = statements[5].for_loop.block_body.statements[0].conditional
    assert len(cond.elif_branches) == 1 and cond.HasField("else_branch")
    handlers = statements[7].try_except.handlers
    assert list(handlers[0].exception_types) == ["ValueError", "KeyError"]
    assert handlers[0].exception_var == "e" and not handlers[1].HasField("exception_var")


def test_boolean_chains_fold_to_the_left():
    (s,) = body("def main(a, b, c):\n    return a and b and c\n")
    outer = s.return_stmt.value.binary_op
    assert outer.op == ast_pb2.BINARY_OPERATOR_AND
    assert outer.right.variable.name == "c"
    assert outer.left.binary_op.left.variable.name == "a"


@pytest.mark.parametrize("source,line,what", [
    ("def main():\n    x = lambda: 1\n", 2, "the expression Lambda"),
    ("def main():\n    with a() as b:\n        pass\n", 2, "the statement With"),
    ("x = 1\n", 1, "a top-level Assign"),
    ("def main():\n    return 1 < 2 < 3\n", 2, "a chained comparison"),
    ("def main(a=1):\n    return a\n", 1, "a parameter other than a plain name"),
    ("def main():\n    x = m.fetch(1)\n", 2, "positional arguments to action `fetch`"),
    ("def main():\n    x = helper(1)\n\ndef helper(n):\n    return n\n", 2,
     "positional arguments to `helper`"),
    ("def main():\n    for x in y:\n        pass\n    else:\n        pass\n", 2, "`for ... else`"),
    ("def main():\n    try:\n        pass\n    finally:\n        pass\n", 2, "`try` with"),
    ("def main(xs):\n    return [m.f(v=x) for x in xs if x]\n", 2, "a comprehension with `if`"),
    ("def main(xs):\n    return xs[1:2]\n", 2, "a slice"),
    ("def main():\n    x = 2 ** 3\n", 2, "the expression BinOp"),
    ("def main():\n    x = m.f(_policies=[retry(-1)])\n", 2, "a policy number"),
    ("def main():\n    return 1.5j\n", 2, "a complex literal"),
    ("def main():\n    return 2 ** 70 and 1\n", 2, "the expression BinOp"),
    ("def main():\n    return 123456789012345678901234567890\n", 2, "an integer outside 64"),
])
def test_unsupported_constructs_name_their_line(source, line, what):
    with pytest.raises(SyntaxNotSupported) as raised:
        program_from_source(source)
    assert raised.value.line == line
    assert str(raised.value).startswith(f"line {line}: {what}"), str(raised.value)


def workflow(a):
    doubled = a * 2
    return doubled


def test_program_from_functions_reads_their_source():
    program = program_from_functions(workflow)
    assert program.functions[0].name == "workflow"
    assert list(program.functions[0].io.inputs) == ["a"]


def chain(terms):
    return "def main(x):\n    a = 1\n    y = " + " + ".join(["x"] * terms) + "\n    return y\n"


@pytest.mark.parametrize("terms,accepted", [(48, True), (49, False), (60, False), (2000, False)])
def test_programs_deeper_than_the_bridge_decodes_are_refused_naming_the_line(terms, accepted):
    # A chain of n terms nests n - 1 binary operations: 48 terms reach the bridge's last level.
    if accepted:
        (_, assign, _) = body(chain(terms))
        assert assign.assignment.value.binary_op.right.variable.name == "x"
        return
    with pytest.raises(SyntaxNotSupported) as raised:
        program_from_source(chain(terms))
    assert raised.value.line == 3
    assert str(raised.value).startswith("line 3: nesting this deep"), str(raised.value)


def test_levels_of_nested_blocks_count_too():
    # Nineteen nested `if`s leave room for a short expression but not for a chain of 12 terms.
    def nested(terms):
        source = "def main(x):\n"
        for depth in range(19):
            source += "    " * (depth + 1) + "if x:\n"
        return source + "    " * 20 + "y = " + " + ".join(["x"] * terms) + "\n"
    program_from_source(nested(1))
    with pytest.raises(SyntaxNotSupported) as raised:
        program_from_source(nested(12))
    assert raised.value.line == 21
