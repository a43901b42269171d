"""A small client of trelvon-bridge's WorkflowService.

Workflows are written as restricted Python functions; `program_from_source` (or
`program_from_functions`) turns them into the `trelvon.ast.Program` the bridge compiles. The
first function is the workflow's entry; its parameters are the workflow's inputs.

    source = '''
    def greet(name):
        text = greetings.hello(name=name)         # an action call: keyword arguments only
        return text
    '''
    client = Client("127.0.0.1:24117")
    version_id, instance_id = client.register_workflow(
        program_from_source(source), "greet", arguments={"name": "Ada"})
    outcome = client.wait_for_instance(instance_id)   # the returned value, or WorkflowError

    # Or run it in the bridge's memory, with local functions as the actions (no database):
    outcome = client.run_workflow(program_from_source(source), {"name": "Ada"},
                                  actions={"greetings.hello": lambda name: "hi " + name})

What a workflow may contain (anything else is refused with SyntaxNotSupported naming the line):
- statements: assignment to a name or a tuple of names, an expression (an action call),
  `return`, `if`/`elif`/`else`, `for` over one or more names, `while`, `break`, `continue`,
  `try`/`except` (types by name, optional `as name`), `pass`, `sleep(seconds)`,
  `parallel(call, ...)`, and `[action(x=v) for v in items]` (a spread);
- expressions: int, float, str, bool and None literals, names, lists, dicts, `a[i]`, `a.b`,
  `+ - * / // %`, one comparison (`== != < <= > >= in`, `not in`), `and`/`or`, `-x`, `not x`;
- calls, keyword arguments only: a function of the program, `range`/`len`/`enumerate`
  (positional arguments), `module.action(...)` for an action. A call of anything else (a
  method of a variable, `a.upper()`; a name that is no function of the program; a Python
  built-in such as `print`, or `isexception`, which the compiler does not take) is refused,
  with what the language offers instead.
  An action call takes policies in the keyword `_policies`:
  `web.fetch(url=u, _policies=[retry(3, on=["IOError"], backoff=2), timeout(30)])`.
- nesting: at most what the bridge decodes (100 message levels; a chain `x + x + ...` in a
  function's top block takes 48 terms at most).

Registrations are checked before the bridge is called: the arguments must name every parameter
of the entry function and nothing else (ArgumentsMismatch). A workflow the bridge's compiler
refuses raises CompileError with the compiler's message and, where it knows it, the line.

Versions: the bridge stores a workflow once per (name, version) and never changes it. The same
body registered again under its pair runs the stored one; a changed body under a stored pair
raises VersionConflict (register it with a new `version`). An empty `version` stands for the
`ir_hash`, which is empty too unless given.

The README's "Writing workflows" section walks through the language with examples.
"""
import ast as pyast
import builtins
import difflib
import inspect
import queue
import re
import textwrap
import time

import grpc

from trelvon.proto import ast_pb2, messages_pb2, messages_pb2_grpc, python_value_pb2

__all__ = [
    "ArgumentsMismatch",
    "BridgeInMemory",
    "Client",
    "CompileError",
    "ConnectionSilent",
    "check_arguments",
    "SyntaxNotSupported",
    "VersionConflict",
    "WaitTimeout",
    "WorkflowError",
    "arguments_bytes",
    "from_value",
    "program_from_functions",
    "program_from_source",
    "to_value",
]

_END = object()
# The largest message the bridge takes, and this client sends or takes, in bytes.
MESSAGE_LIMIT = 26214400
# The channel pings the bridge after this many seconds without a ping while calls are open, and
# gives the connection up when the bridge has not answered within the timeout: a wait on a path
# that went silent (a host gone, a network cut) raises within their sum. The bridge accepts a
# client ping every 30 s with no data in between.
KEEPALIVE_SECS = 60.0
KEEPALIVE_TIMEOUT_SECS = 20.0
# What gRPC says when the bridge did not answer a keepalive ping in time.
_KEEPALIVE_FAILED = "keepalive watchdog timeout"
# What gRPC says of a call this process cancelled by closing its channel. Any other CANCELLED
# of a blocking call came from the bridge: gRPC cancels a call that reaches a server in the
# moment it begins to stop, before the call could be answered UNAVAILABLE.
_CHANNEL_CLOSED = "Channel closed!"
# The pauses between the attempts of a wait that ended with UNAVAILABLE: doubling from the first
# to the last.
_WAIT_RETRY_FIRST_PAUSE = 0.1
_WAIT_RETRY_LAST_PAUSE = 2.0

_GLOBALS = {
    "range": ast_pb2.GLOBAL_FUNCTION_RANGE,
    "len": ast_pb2.GLOBAL_FUNCTION_LEN,
    "enumerate": ast_pb2.GLOBAL_FUNCTION_ENUMERATE,
}
# Built-ins the syntax tree can name but the bridge's compiler does not take.
_REFUSED_BUILTINS = frozenset({"isexception"})
_BINARY = {
    pyast.Add: ast_pb2.BINARY_OPERATOR_ADD,
    pyast.Sub: ast_pb2.BINARY_OPERATOR_SUB,
    pyast.Mult: ast_pb2.BINARY_OPERATOR_MUL,
    pyast.Div: ast_pb2.BINARY_OPERATOR_DIV,
    pyast.FloorDiv: ast_pb2.BINARY_OPERATOR_FLOOR_DIV,
    pyast.Mod: ast_pb2.BINARY_OPERATOR_MOD,
}
_COMPARE = {
    pyast.Eq: ast_pb2.BINARY_OPERATOR_EQ,
    pyast.NotEq: ast_pb2.BINARY_OPERATOR_NE,
    pyast.Lt: ast_pb2.BINARY_OPERATOR_LT,
    pyast.LtE: ast_pb2.BINARY_OPERATOR_LE,
    pyast.Gt: ast_pb2.BINARY_OPERATOR_GT,
    pyast.GtE: ast_pb2.BINARY_OPERATOR_GE,
    pyast.In: ast_pb2.BINARY_OPERATOR_IN,
    pyast.NotIn: ast_pb2.BINARY_OPERATOR_NOT_IN,
}
_BOOL = {pyast.And: ast_pb2.BINARY_OPERATOR_AND, pyast.Or: ast_pb2.BINARY_OPERATOR_OR}
_UNARY = {pyast.USub: ast_pb2.UNARY_OPERATOR_NEG, pyast.Not: ast_pb2.UNARY_OPERATOR_NOT}

# The bridge decodes a Program with at most this many levels of embedded messages below it;
# every nested expression costs at least one (a binary operation two, its span one more).
_MAX_LEVELS = 100
_TOO_DEEP = (f"nesting this deep (the bridge decodes {_MAX_LEVELS} message levels at most; "
             "split the expression over several assignments)")


class SyntaxNotSupported(ValueError):
    """A construct outside the workflow language; the message names its line and, where there
    is one, what the language offers instead."""

    def __init__(self, node, what, instead=None):
        self.line = getattr(node, "lineno", 0)
        super().__init__(f"line {self.line}: {what} is not supported in a workflow"
                         + (f": {instead}" if instead else ""))


class WorkflowError(Exception):
    """A run that ended with an unhandled exception: its type name and details."""

    def __init__(self, type_id, details):
        # An exception without details (an action's timeout, say) is its type alone.
        super().__init__(type_id if details is None else f"{type_id}: {details!r}")
        self.type_id = type_id
        self.details = details


class ArgumentsMismatch(TypeError):
    """Arguments that do not match the entry function's parameters: the names missing and the
    names no parameter has."""

    def __init__(self, function, parameters, missing, unknown):
        problems = []
        if missing:
            problems.append("missing " + ", ".join(f"`{n}`" for n in missing))
        if unknown:
            problems.append("unknown " + ", ".join(f"`{n}`" for n in unknown))
        super().__init__(f"the arguments of workflow `{function}({', '.join(parameters)})` do "
                         f"not match its parameters: {'; '.join(problems)}")
        self.function = function
        self.missing = missing
        self.unknown = unknown


class CompileError(ValueError):
    """A workflow the bridge's compiler refused: its message and the line (None when the
    compiler does not know it)."""

    def __init__(self, message, line=None):
        super().__init__(f"line {line}: {message}" if line else message)
        self.message = message
        self.line = line


class _BridgeError(grpc.RpcError):
    """A refusal of the bridge that the client names; its gRPC status stays readable through
    `code()` and `details()`."""

    def __init__(self, error, text):
        super().__init__(text)
        self._error = error

    def code(self):
        return self._error.code()

    def details(self):
        return self._error.details()


class VersionConflict(_BridgeError):
    """A registration whose workflow name and version are already stored with another body.

    A stored (name, version) pair never changes: a changed workflow needs a new `version`."""

    def __init__(self, error, workflow, version):
        named = f"version `{version}`" if version else "without a version"
        super().__init__(
            error,
            f"workflow `{workflow}` {named} is already registered with a different body, and a "
            f"registered version never changes: register the changed workflow under a new "
            f"version (the `version` argument)")
        self.workflow = workflow
        self.version = version


class BridgeInMemory(_BridgeError):
    """A call that needs the database, made to a bridge that runs in memory
    (`TRELVON_BRIDGE_IN_MEMORY`): it stores nothing, so it registers no workflows or schedules
    and has no instances to wait for; only `run_workflow` runs there."""

    def __init__(self, error):
        super().__init__(
            error,
            "the bridge runs in memory (TRELVON_BRIDGE_IN_MEMORY): it stores no workflows, runs "
            "or schedules; try the workflow with `run_workflow`, or register it with a bridge "
            "that has TRELVON_DATABASE_URL")


class WaitTimeout(_BridgeError, TimeoutError):
    """`wait_for_instance` ran out of its `timeout` before it had the run's result: the run has
    not ended (it goes on), or, when the connection to the bridge was not ready as the time ran
    out, whether it ended is not known; either way waiting again takes its result when it has
    one."""

    def __init__(self, error, instance_id, timeout, connection_state=None):
        if connection_state is None:
            text = (f"instance {instance_id} has not ended within the {timeout} s waited (it "
                    f"goes on running; wait again for its result)")
        else:
            text = (f"no result for instance {instance_id} within the {timeout} s waited: the "
                    f"connection to the bridge is not ready ({connection_state}), so whether "
                    f"the instance has ended is not known (wait again for its result)")
        super().__init__(error, text)
        self.instance_id = instance_id
        self.timeout = timeout
        self.connection_state = connection_state


class ConnectionSilent(_BridgeError, ConnectionError):
    """A call ended with UNAVAILABLE because the path to the bridge went silent: it answered
    no keepalive ping in time (a host gone, a network cut). The bridge and the run may be well;
    nothing came through."""

    def __init__(self, error, instance_id, keepalive_timeout):
        super().__init__(
            error,
            f"the connection to the bridge went silent (no answer to a keepalive ping within "
            f"{keepalive_timeout:g} s), so the wait for instance {instance_id} ended without "
            f"its result; the instance is not known to have ended (wait again for its result "
            f"once the bridge can be reached)")
        self.instance_id = instance_id


def check_arguments(program, arguments):
    """Raises ArgumentsMismatch unless `arguments` (a dict) names every parameter of the entry
    function (the program's first) and nothing else."""
    if not program.functions:
        return
    entry = program.functions[0]
    parameters = list(entry.io.inputs)
    given = list((arguments or {}).keys())
    missing = [p for p in parameters if p not in given]
    unknown = [g for g in given if g not in parameters]
    if missing or unknown:
        raise ArgumentsMismatch(entry.name, parameters, missing, unknown)


_COMPILATION = re.compile(r"compile and store: compilation: (?:line (\d+): )?(.*)", re.S)


_CONFLICT = re.compile(r"(?:^|: )compile and store: store bytecode: Conflict$")


_IN_MEMORY = "bridge running in memory mode"


def _refused(error, registration):
    """The CompileError, VersionConflict or BridgeInMemory a gRPC error carries, else None."""
    if not isinstance(error, grpc.RpcError) or not hasattr(error, "code"):
        return None
    if error.code() == grpc.StatusCode.FAILED_PRECONDITION and error.details() == _IN_MEMORY:
        return BridgeInMemory(error)
    if registration is None:
        return None
    if error.code() == grpc.StatusCode.INTERNAL and _CONFLICT.search(error.details() or ""):
        # The bridge stores the workflow under its version, or its ir_hash when that is empty.
        return VersionConflict(error, registration.workflow_name,
                               registration.workflow_version or registration.ir_hash)
    if error.code() != grpc.StatusCode.INVALID_ARGUMENT:
        return None
    found = _COMPILATION.search(error.details() or "")
    if not found:
        return None
    return CompileError(found.group(2), int(found.group(1)) if found.group(1) else None)


def _call(method, request, timeout):
    """A unary call whose compile refusal comes back as CompileError, whose version conflict as
    VersionConflict and a bridge in memory as BridgeInMemory."""
    try:
        return method(request, timeout=timeout)
    except grpc.RpcError as e:
        registration = request.registration if hasattr(request, "registration") else None
        refused = _refused(e, registration)
        if refused is None:
            raise
        raise refused from e


def program_from_source(source):
    """The Program of every top-level function in `source`, in order (the first is the entry)."""
    tree = pyast.parse(textwrap.dedent(source))
    functions = []
    for node in tree.body:
        if not isinstance(node, pyast.FunctionDef):
            raise SyntaxNotSupported(node, f"a top-level {type(node).__name__}")
        functions.append(node)
    program = _Converter({f.name for f in functions}).program(functions)
    _check_levels(program)
    return program


def program_from_functions(*functions):
    """The Program of these Python functions (read from their source), the first the entry."""
    return program_from_source("\n".join(textwrap.dedent(inspect.getsource(f)) for f in functions))


class _Line:
    def __init__(self, line):
        self.lineno = line


def _check_levels(program):
    """Refuses a program deeper than the bridge decodes, naming the line that goes too deep."""
    stack = [(program, 0, 0)]
    while stack:
        message, level, line = stack.pop()
        if "span" in message.DESCRIPTOR.fields_by_name and message.HasField("span"):
            line = message.span.start_line or line
        for field, value in message.ListFields():
            if field.message_type is None:
                continue
            if level + 1 > _MAX_LEVELS:
                raise SyntaxNotSupported(_Line(line), _TOO_DEEP)
            children = value if field.label == field.LABEL_REPEATED else [value]
            stack.extend((child, level + 1, line) for child in children)


def _span(target, node):
    target.span.start_line = getattr(node, "lineno", 0)
    target.span.start_col = getattr(node, "col_offset", 0)
    target.span.end_line = getattr(node, "end_lineno", 0) or 0
    target.span.end_col = getattr(node, "end_col_offset", 0) or 0


_BUILTIN_NAMES = frozenset(dir(builtins))
_LANGUAGE_BUILTINS = ("the language's own built-ins are `range`, `len` and `enumerate` "
                      "(positional arguments), `sleep(s)` and `parallel(call, ...)`")
_TYPES_INSTEAD = ("an exception is told by its type in `except TypeName`; anything else is "
                  "decided in an action (`module.action(value=x)`)")
# What a workflow does instead of a built-in it lacks.
_BUILTIN_INSTEAD = {
    "print": "a workflow has no output of its own; return the value, or pass it to an action "
             "that prints it (`module.action(value=x)`)",
    "isinstance": _TYPES_INSTEAD,
    "isexception": _TYPES_INSTEAD,
}
_BUILTIN_DEFAULT = "compute it in an action (`module.action(value=x)`)"


def _variables(function):
    """Every name a workflow function binds: its parameters, assignment, `for`, comprehension
    and `except ... as` targets (a name is one variable throughout its function)."""
    names = {a.arg for a in function.args.args}
    for node in pyast.walk(function):
        if isinstance(node, pyast.Name) and isinstance(node.ctx, pyast.Store):
            names.add(node.id)
        elif isinstance(node, pyast.ExceptHandler) and node.name:
            names.add(node.name)
    return names


class _Converter:
    def __init__(self, function_names):
        self.functions = function_names
        self.variables = set()  # of the function being converted
        self.nesting = 0  # expressions being converted, one inside the other

    def program(self, functions):
        program = ast_pb2.Program()
        for f in functions:
            self.function(program.functions.add(), f)
        return program

    def function(self, out, node):
        a = node.args
        if a.vararg or a.kwarg or a.kwonlyargs or a.defaults or a.posonlyargs:
            raise SyntaxNotSupported(node, "a parameter other than a plain name")
        if node.decorator_list:
            raise SyntaxNotSupported(node, "a decorated workflow function")
        self.variables = _variables(node)
        out.name = node.name
        out.io.SetInParent()
        out.io.inputs.extend(arg.arg for arg in a.args)
        _span(out, node)
        self.block(out.body, node.body)

    def block(self, out, statements):
        out.SetInParent()
        for s in statements:
            if isinstance(s, pyast.Pass):
                continue
            self.statement(out.statements.add(), s)

    # ---- statements

    def statement(self, out, node):
        _span(out, node)
        if isinstance(node, pyast.Assign):
            if len(node.targets) != 1:
                raise SyntaxNotSupported(node, "a chained assignment")
            out.assignment.targets.extend(self.names(node.targets[0]))
            self.expr(out.assignment.value, node.value)
        elif isinstance(node, pyast.Expr):
            self.expression_statement(out, node)
        elif isinstance(node, pyast.Return):
            value = node.value if node.value is not None else pyast.Constant(None)
            self.expr(out.return_stmt.value, value)
        elif isinstance(node, pyast.If):
            self.conditional(out.conditional, node)
        elif isinstance(node, pyast.For):
            if node.orelse:
                raise SyntaxNotSupported(node, "`for ... else`")
            out.for_loop.loop_vars.extend(self.names(node.target))
            self.expr(out.for_loop.iterable, node.iter)
            self.block(out.for_loop.block_body, node.body)
        elif isinstance(node, pyast.While):
            if node.orelse:
                raise SyntaxNotSupported(node, "`while ... else`")
            self.expr(out.while_loop.condition, node.test)
            self.block(out.while_loop.block_body, node.body)
        elif isinstance(node, pyast.Break):
            out.break_stmt.SetInParent()
        elif isinstance(node, pyast.Continue):
            out.continue_stmt.SetInParent()
        elif isinstance(node, pyast.Try):
            self.try_except(out.try_except, node)
        else:
            raise SyntaxNotSupported(node, f"the statement {type(node).__name__}")

    def expression_statement(self, out, node):
        value = node.value
        if isinstance(value, pyast.Call) and isinstance(value.func, pyast.Name):
            name = value.func.id
            if name == "sleep":
                self.only_positional(value, 1, "sleep")
                self.expr(out.sleep_stmt.duration, value.args[0])
                return
            if name == "parallel":
                out.parallel_block.SetInParent()
                for call in self.parallel_calls(value):
                    out.parallel_block.calls.add().CopyFrom(call)
                return
        if isinstance(value, pyast.ListComp):
            collection, loop_var, call = self.spread(value)
            if not call.HasField("action_call"):
                raise SyntaxNotSupported(value, "a spread statement over a function call")
            self.expr(out.spread_action.collection, collection)
            out.spread_action.loop_var = loop_var
            out.spread_action.action.CopyFrom(call.action_call)
            return
        if isinstance(value, pyast.Call) and self.is_action(value):
            self.action(out.action_call, value)
            return
        self.expr(out.expr_stmt.expr, value)

    def conditional(self, out, node):
        self.expr(out.if_branch.condition, node.test)
        _span(out.if_branch, node)
        self.block(out.if_branch.block_body, node.body)
        rest = node.orelse
        while len(rest) == 1 and isinstance(rest[0], pyast.If):
            branch = out.elif_branches.add()
            self.expr(branch.condition, rest[0].test)
            _span(branch, rest[0])
            self.block(branch.block_body, rest[0].body)
            rest = rest[0].orelse
        if rest:
            _span(out.else_branch, rest[0])
            self.block(out.else_branch.block_body, rest)

    def try_except(self, out, node):
        if node.orelse or node.finalbody:
            raise SyntaxNotSupported(node, "`try` with `else` or `finally`")
        self.block(out.try_block, node.body)
        for h in node.handlers:
            handler = out.handlers.add()
            _span(handler, h)
            if h.type is not None:
                types = h.type.elts if isinstance(h.type, pyast.Tuple) else [h.type]
                for t in types:
                    if not isinstance(t, pyast.Name):
                        raise SyntaxNotSupported(t, "an exception type other than a name")
                    handler.exception_types.append(t.id)
            if h.name is not None:
                handler.exception_var = h.name
            self.block(handler.block_body, h.body)

    def names(self, target):
        if isinstance(target, pyast.Name):
            return [target.id]
        if isinstance(target, pyast.Tuple) and all(isinstance(e, pyast.Name) for e in target.elts):
            return [e.id for e in target.elts]
        raise SyntaxNotSupported(target, "a target other than a name or a tuple of names")

    # ---- expressions

    def expr(self, out, node):
        # Each expression level costs at least one message level: far deeper programs are
        # refused here, before Python's own recursion limit; _check_levels has the exact bound.
        if self.nesting >= _MAX_LEVELS:
            raise SyntaxNotSupported(node, _TOO_DEEP)
        self.nesting += 1
        try:
            self.expr_at(out, node)
        finally:
            self.nesting -= 1

    def expr_at(self, out, node):
        _span(out, node)
        if isinstance(node, pyast.Constant):
            self.literal(out.literal, node)
        elif isinstance(node, pyast.Name):
            out.variable.name = node.id
        elif isinstance(node, pyast.BinOp) and type(node.op) in _BINARY:
            self.binary(out.binary_op, _BINARY[type(node.op)], node.left, node.right)
        elif isinstance(node, pyast.Compare):
            if len(node.ops) != 1 or type(node.ops[0]) not in _COMPARE:
                raise SyntaxNotSupported(node, "a chained comparison or `is`")
            self.binary(out.binary_op, _COMPARE[type(node.ops[0])], node.left, node.comparators[0])
        elif isinstance(node, pyast.BoolOp):
            self.bool_op(out, node, node.values)
        elif isinstance(node, pyast.UnaryOp) and type(node.op) in _UNARY:
            out.unary_op.op = _UNARY[type(node.op)]
            self.expr(out.unary_op.operand, node.operand)
        elif isinstance(node, pyast.List):
            out.list_expr.SetInParent()
            for e in node.elts:
                self.expr(out.list_expr.elements.add(), e)
        elif isinstance(node, pyast.Dict):
            out.dict_expr.SetInParent()
            for k, v in zip(node.keys, node.values):
                if k is None:
                    raise SyntaxNotSupported(node, "`**` in a dict")
                entry = out.dict_expr.entries.add()
                self.expr(entry.key, k)
                self.expr(entry.value, v)
        elif isinstance(node, pyast.Subscript):
            if isinstance(node.slice, pyast.Slice):
                raise SyntaxNotSupported(node, "a slice")
            self.expr(out.index_access.object, node.value)
            self.expr(out.index_access.index, node.slice)
        elif isinstance(node, pyast.Attribute):
            self.expr(out.dot_access.object, node.value)
            out.dot_access.attribute = node.attr
        elif isinstance(node, pyast.Call):
            self.call_expr(out, node)
        elif isinstance(node, pyast.ListComp):
            collection, loop_var, call = self.spread(node)
            self.expr(out.spread_expr.collection, collection)
            out.spread_expr.loop_var = loop_var
            out.spread_expr.call.CopyFrom(call)
        else:
            raise SyntaxNotSupported(node, f"the expression {type(node).__name__}")

    def literal(self, out, node):
        v = node.value
        if v is None:
            out.is_none = True
        elif isinstance(v, bool):
            out.bool_value = v
        elif isinstance(v, int):
            if not -(2**63) <= v < 2**63:
                raise SyntaxNotSupported(node, "an integer outside 64 bits")
            out.int_value = v
        elif isinstance(v, float):
            out.float_value = v
        elif isinstance(v, str):
            out.string_value = v
        else:
            raise SyntaxNotSupported(node, f"a {type(v).__name__} literal")

    def binary(self, out, op, left, right):
        self.expr(out.left, left)
        out.op = op
        self.expr(out.right, right)

    def bool_op(self, out, node, values):
        # a and b and c == (a and b) and c
        out.binary_op.op = _BOOL[type(node.op)]
        if len(values) > 2:
            _span(out.binary_op.left, node)
            self.bool_op(out.binary_op.left, node, values[:-1])
        else:
            self.expr(out.binary_op.left, values[0])
        self.expr(out.binary_op.right, values[-1])

    def call_expr(self, out, node):
        if isinstance(node.func, pyast.Name) and node.func.id == "parallel":
            out.parallel_expr.SetInParent()
            for call in self.parallel_calls(node):
                out.parallel_expr.calls.add().CopyFrom(call)
        elif isinstance(node.func, pyast.Name) and node.func.id in ("sleep", "retry", "timeout"):
            raise SyntaxNotSupported(node, f"`{node.func.id}(...)` inside an expression")
        elif self.is_action(node):
            self.action(out.action_call, node)
        else:
            self.function_call(out.function_call, node)

    def is_action(self, node):
        """Whether the call is an action's (`module.action(...)`); refuses, naming what the
        language offers instead, a call that is neither that nor a call of one of its functions
        or built-ins."""
        f = node.func
        if isinstance(f, pyast.Attribute):
            if isinstance(f.value, pyast.Name) and f.value.id in self.variables:
                raise SyntaxNotSupported(
                    node, f"calling `{f.attr}` on the variable `{f.value.id}`",
                    f"values have no methods in the language; pass `{f.value.id}` to an action "
                    f"and do it there (`module.action(value={f.value.id})`)")
            return True
        if not isinstance(f, pyast.Name):
            return False
        name = f.id
        if name in self.functions or name in _GLOBALS or name in ("parallel", "sleep"):
            return False
        if name in ("retry", "timeout"):
            raise SyntaxNotSupported(
                node, f"`{name}(...)` outside an action call's `_policies`",
                f"write `module.action(x=1, _policies=[{name}(...)])`")
        if name in _BUILTIN_NAMES or name in _REFUSED_BUILTINS:
            raise SyntaxNotSupported(
                node, f"the {'Python ' if name in _BUILTIN_NAMES else ''}built-in `{name}`",
                _BUILTIN_INSTEAD.get(name, _BUILTIN_DEFAULT) + "; " + _LANGUAGE_BUILTINS)
        near = difflib.get_close_matches(name, sorted(self.functions) + list(_GLOBALS), n=1)
        guess = f"did you mean `{near[0]}`? " if near else ""
        raise SyntaxNotSupported(
            node, f"the call `{name}(...)`",
            f"`{name}` is no function of this program; {guess}the program's functions are "
            f"{', '.join(f'`{n}`' for n in sorted(self.functions))}, and an action is called "
            f"with its module: `module.{name}(...)`")

    def function_call(self, out, node):
        if not isinstance(node.func, pyast.Name):
            raise SyntaxNotSupported(node, "a call of something other than a name")
        name = node.func.id
        out.name = name
        if name in _GLOBALS:
            if node.keywords:
                raise SyntaxNotSupported(node, f"keyword arguments to `{name}`")
            out.global_function = _GLOBALS[name]
            for a in node.args:
                self.expr(out.args.add(), a)
            return
        if node.args:
            raise SyntaxNotSupported(node, f"positional arguments to `{name}` (use keywords)")
        for kw in node.keywords:
            if kw.arg is None:
                raise SyntaxNotSupported(node, "`**` arguments")
            k = out.kwargs.add()
            k.name = kw.arg
            self.expr(k.value, kw.value)

    def action(self, out, node):
        f = node.func  # an attribute: is_action holds
        if not isinstance(f.value, pyast.Name):
            raise SyntaxNotSupported(node, "an action named other than `module.action`")
        out.module_name = f.value.id
        out.action_name = f.attr
        if node.args:
            raise SyntaxNotSupported(node, f"positional arguments to action `{out.action_name}`")
        for kw in node.keywords:
            if kw.arg is None:
                raise SyntaxNotSupported(node, "`**` arguments")
            if kw.arg == "_policies":
                self.policies(out, kw.value)
                continue
            k = out.kwargs.add()
            k.name = kw.arg
            self.expr(k.value, kw.value)

    def policies(self, out, node):
        if not isinstance(node, pyast.List):
            raise SyntaxNotSupported(node, "`_policies` other than a list")
        for p in node.elts:
            if not (isinstance(p, pyast.Call) and isinstance(p.func, pyast.Name)):
                raise SyntaxNotSupported(p, "a policy other than `retry(...)` or `timeout(...)`")
            bracket = out.policies.add()
            if p.func.id == "timeout":
                self.only_positional(p, 1, "timeout")
                bracket.timeout_policy.timeout.seconds = self.seconds(p.args[0])
            elif p.func.id == "retry":
                if len(p.args) != 1:
                    raise SyntaxNotSupported(p, "`retry` without its one count of retries")
                bracket.retry_policy.max_retries = self.whole(p.args[0], 2**32)
                for kw in p.keywords:
                    if kw.arg == "on":
                        if not isinstance(kw.value, pyast.List):
                            raise SyntaxNotSupported(kw.value, "`on=` other than a list of names")
                        for t in kw.value.elts:
                            if not (isinstance(t, pyast.Constant) and isinstance(t.value, str)):
                                raise SyntaxNotSupported(t, "an exception type other than a string")
                            bracket.retry_policy.exception_types.append(t.value)
                    elif kw.arg == "backoff":
                        bracket.retry_policy.backoff.seconds = self.seconds(kw.value)
                    else:
                        raise SyntaxNotSupported(p, f"the retry keyword `{kw.arg}`")
            else:
                raise SyntaxNotSupported(p, f"the policy `{p.func.id}`")

    def whole(self, node, limit):
        if not (isinstance(node, pyast.Constant) and type(node.value) is int and
                0 <= node.value < limit):
            raise SyntaxNotSupported(node, "a policy number other than a whole-number literal")
        return node.value

    def seconds(self, node):
        return self.whole(node, 2**64)

    def only_positional(self, node, count, name):
        if len(node.args) != count or node.keywords:
            raise SyntaxNotSupported(node, f"`{name}` with other than {count} positional argument")

    def parallel_calls(self, node):
        if node.keywords or not node.args:
            raise SyntaxNotSupported(node, "`parallel` without positional calls")
        calls = []
        for a in node.args:
            if not isinstance(a, pyast.Call):
                raise SyntaxNotSupported(a, "a `parallel` member other than a call")
            calls.append(self.call(a))
        return calls

    def call(self, node):
        call = ast_pb2.Call()
        if self.is_action(node):
            self.action(call.action_call, node)
        else:
            self.function_call(call.function_call, node)
        return call

    def spread(self, node):
        if len(node.generators) != 1:
            raise SyntaxNotSupported(node, "a comprehension with several `for`s")
        g = node.generators[0]
        if g.ifs or g.is_async or not isinstance(g.target, pyast.Name):
            raise SyntaxNotSupported(node, "a comprehension with `if` or a tuple target")
        if not isinstance(node.elt, pyast.Call):
            raise SyntaxNotSupported(node, "a comprehension whose element is not a call")
        return g.iter, g.target.id, self.call(node.elt)


# ---- values

def to_value(v):
    """A Python value as a `trelvon.python_value.Value`."""
    out = python_value_pb2.Value()
    if v is None:
        out.primitive_value.null_value = python_value_pb2.NULL_VALUE
    elif isinstance(v, bool):
        out.primitive_value.bool_value = v
    elif isinstance(v, int):
        out.primitive_value.int_value = v
    elif isinstance(v, float):
        out.primitive_value.double_value = v
    elif isinstance(v, str):
        out.primitive_value.string_value = v
    elif isinstance(v, list):
        out.list_value.SetInParent()
        for item in v:
            out.list_value.items.add().CopyFrom(to_value(item))
    elif isinstance(v, tuple):
        out.tuple_value.SetInParent()
        for item in v:
            out.tuple_value.items.add().CopyFrom(to_value(item))
    elif isinstance(v, dict):
        out.dict_value.SetInParent()
        for k, item in v.items():
            if not isinstance(k, str):
                raise TypeError(f"dict keys must be strings, not {type(k).__name__}")
            entry = out.dict_value.entries.add()
            entry.key = k
            entry.value.CopyFrom(to_value(item))
    else:
        raise TypeError(f"{type(v).__name__} values cannot be sent to a workflow")
    return out


def from_value(value):
    """A `trelvon.python_value.Value` as a Python value (exceptions as WorkflowError)."""
    kind = value.WhichOneof("kind")
    if kind == "primitive_value":
        p = value.primitive_value
        which = p.WhichOneof("kind")
        return None if which in (None, "null_value") else getattr(p, which)
    if kind == "list_value":
        return [from_value(i) for i in value.list_value.items]
    if kind == "tuple_value":
        return tuple(from_value(i) for i in value.tuple_value.items)
    if kind == "dict_value":
        return {e.key: from_value(e.value) for e in value.dict_value.entries}
    if kind == "exception_value":
        return WorkflowError(value.exception_value.type_id,
                             from_value(value.exception_value.details))
    if kind == "base_model_value":
        return {e.key: from_value(e.value) for e in value.base_model_value.data.entries}
    return None


def arguments_bytes(arguments):
    """Encoded `WorkflowArguments` of a dict from input name to value."""
    message = python_value_pb2.WorkflowArguments()
    for key, v in (arguments or {}).items():
        a = message.arguments.add()
        a.key = key
        a.value.CopyFrom(to_value(v))
    return message.SerializeToString()


# ---- the service

class Client:
    """Calls of WorkflowService on one channel. The bridge's refusals that the client names
    come as its own exceptions: CompileError (a ValueError), and VersionConflict,
    BridgeInMemory (a call that needs the database, made to a bridge in memory) and WaitTimeout
    (also a TimeoutError), each a grpc.RpcError whose `code()` and `details()` are the
    bridge's; every other gRPC error comes through as grpc.RpcError."""

    def __init__(self, address, channel=None, keepalive_secs=KEEPALIVE_SECS,
                 keepalive_timeout_secs=KEEPALIVE_TIMEOUT_SECS):
        """`keepalive_secs` and `keepalive_timeout_secs` set the pings of the channel made here
        (see KEEPALIVE_SECS); pinging more often than the bridge accepts (every 30 s with no
        data in between) makes it close the connection."""
        self.keepalive_timeout_secs = keepalive_timeout_secs
        self.channel = channel or grpc.insecure_channel(
            address, options=[("grpc.max_send_message_length", MESSAGE_LIMIT),
                              ("grpc.max_receive_message_length", MESSAGE_LIMIT),
                              ("grpc.keepalive_time_ms", int(keepalive_secs * 1000)),
                              ("grpc.keepalive_timeout_ms", int(keepalive_timeout_secs * 1000)),
                              ("grpc.keepalive_permit_without_calls", 0),
                              # A wait sends no data for as long as it waits: without this
                              # gRPC stops pinging after two pings.
                              ("grpc.http2.max_pings_without_data", 0)])
        self.stub = messages_pb2_grpc.WorkflowServiceStub(self.channel)
        self._connectivity = None
        self.channel.subscribe(self._track_connectivity)

    def _track_connectivity(self, state):
        self._connectivity = state

    def close(self):
        self.channel.unsubscribe(self._track_connectivity)
        self.channel.close()

    @staticmethod
    def registration(program, name, version="", arguments=None, ir_hash=""):
        r = messages_pb2.WorkflowRegistration()
        r.workflow_name = name
        r.ir = program.SerializeToString()
        r.ir_hash = ir_hash
        r.workflow_version = version
        r.arguments = arguments_bytes(arguments)
        return r

    def register_workflow(self, program, name, version="", arguments=None, ir_hash="",
                          timeout=None):
        """Stores the workflow and starts one run: (workflow_version_id, instance_id)."""
        check_arguments(program, arguments)
        request = messages_pb2.RegisterWorkflowRequest(
            registration=self.registration(program, name, version, arguments, ir_hash))
        reply = _call(self.stub.RegisterWorkflow, request, timeout)
        return reply.workflow_version_id, reply.instance_id

    def register_workflow_batch(self, program, name, version="", count=0, arguments_list=None,
                                arguments=None, batch_size=0, include_instance_ids=False,
                                timeout=None):
        """Starts many runs; returns the RegisterWorkflowBatchResponse."""
        for a in arguments_list or [arguments]:
            check_arguments(program, a)
        request = messages_pb2.RegisterWorkflowBatchRequest(
            registration=self.registration(program, name, version),
            count=count, batch_size=batch_size, include_instance_ids=include_instance_ids)
        if arguments is not None:
            request.arguments = arguments_bytes(arguments)
        for a in arguments_list or []:
            request.arguments_list.append(arguments_bytes(a))
        return _call(self.stub.RegisterWorkflowBatch, request, timeout)

    @staticmethod
    def schedule_definition(cron=None, interval_seconds=None, jitter_seconds=0,
                            allow_duplicate=False):
        d = messages_pb2.ScheduleDefinition(jitter_seconds=jitter_seconds,
                                            allow_duplicate=allow_duplicate)
        if cron is not None:
            d.cron = cron
        if interval_seconds is not None:
            d.interval_seconds = interval_seconds
        return d

    def register_schedule(self, schedule_name, definition, program, name, version="",
                          arguments=None, timeout=None):
        """Creates or replaces a schedule (active); returns its first run as a Timestamp."""
        check_arguments(program, arguments)
        request = messages_pb2.RegisterScheduleRequest(
            schedule_name=schedule_name, schedule=definition,
            registration=self.registration(program, name, version, arguments))
        return _call(self.stub.RegisterSchedule, request, timeout).next_run_at

    def pause_schedule(self, schedule_name, timeout=None):
        self.update_schedule_status(schedule_name, messages_pb2.SCHEDULE_STATUS_PAUSED, timeout)

    def resume_schedule(self, schedule_name, timeout=None):
        self.update_schedule_status(schedule_name, messages_pb2.SCHEDULE_STATUS_ACTIVE, timeout)

    def update_schedule_status(self, schedule_name, status, timeout=None):
        _call(self.stub.UpdateScheduleStatus,
              messages_pb2.UpdateScheduleStatusRequest(schedule_name=schedule_name, status=status),
              timeout)

    def delete_schedule(self, schedule_name, timeout=None):
        _call(self.stub.DeleteSchedule,
              messages_pb2.DeleteScheduleRequest(schedule_name=schedule_name), timeout)

    def list_schedules(self, status_filter=0, timeout=None):
        """The ScheduleInfo messages, ordered by schedule name."""
        return list(_call(self.stub.ListSchedules,
                          messages_pb2.ListSchedulesRequest(status_filter=status_filter),
                          timeout).schedules)

    def wait_for_instance(self, instance_id, poll_interval_secs=0.1, timeout=None):
        """The run's returned value; raises WorkflowError when it ended with an exception,
        WaitTimeout when it has not ended within `timeout` seconds (it goes on running).

        Waiting changes nothing, so a wait that ends with UNAVAILABLE (the bridge restarted or
        stopped, or cannot be reached), or that the bridge cancelled as it began to stop
        (CANCELLED, the channel still open), is started again, after a pause growing from 0.1 s
        to 2 s, until `timeout` seconds have passed since the first call; then the last such
        error is raised. Without a timeout it is started again for as long as it
        takes. A path that went silent (no answer to the channel's keepalive ping) raises
        ConnectionSilent (UNAVAILABLE) at once, timeout or not. Every other error is raised at
        once.
        """
        request = messages_pb2.WaitForInstanceRequest(instance_id=instance_id,
                                                      poll_interval_secs=poll_interval_secs)
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = _WAIT_RETRY_FIRST_PAUSE
        while True:
            left = None if deadline is None else deadline - time.monotonic()
            try:
                reply = _call(self.stub.WaitForInstance, request, left)
                break
            except grpc.RpcError as e:
                code = e.code() if hasattr(e, "code") else None
                if timeout is not None and code == grpc.StatusCode.DEADLINE_EXCEEDED:
                    state = self._connectivity
                    unready = (None if state in (None, grpc.ChannelConnectivity.READY)
                               else state.value[1])
                    raise WaitTimeout(e, instance_id, timeout, unready) from e
                stopping = (code == grpc.StatusCode.CANCELLED
                            and (e.details() or "") != _CHANNEL_CLOSED)
                if code != grpc.StatusCode.UNAVAILABLE and not stopping:
                    raise
                if _KEEPALIVE_FAILED in (e.details() or ""):
                    raise ConnectionSilent(e, instance_id, self.keepalive_timeout_secs) from e
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= pause:
                    # No time for another attempt after the pause: end where the caller's
                    # timeout ends, with what the bridge said last.
                    time.sleep(max(left, 0))
                    raise
                time.sleep(pause)
                pause = min(pause * 2, _WAIT_RETRY_LAST_PAUSE)
        outcome = python_value_pb2.WorkflowOutcome.FromString(reply.payload)
        if outcome.WhichOneof("outcome") == "exception":
            raise WorkflowError(outcome.exception.type_id, from_value(outcome.exception.details))
        return from_value(outcome.value)

    def run_workflow(self, program, arguments=None, actions=None, skip_sleep=False,
                     timeout=None):
        """Runs the workflow inside the bridge over one ExecuteWorkflow stream (no database).

        `actions` maps an action's name (`action` or `module.action`) to a local function,
        called with the action's keyword arguments; what it returns, or the exception it
        raises, is the action's outcome. Returns the workflow's value; raises WorkflowError
        when it ended with an exception and grpc.RpcError when the run failed.
        """
        check_arguments(program, arguments)
        actions = actions or {}
        requests = queue.Queue()
        first = messages_pb2.WorkflowStreamRequest(
            registration=self.registration(program, "", arguments=arguments),
            skip_sleep=skip_sleep)
        requests.put(first)

        def outgoing():
            while True:
                item = requests.get()
                if item is _END:
                    return
                yield item

        call = self.stub.ExecuteWorkflow(outgoing(), timeout=timeout)
        try:
            for response in call:
                kind = response.WhichOneof("kind")
                if kind == "action_dispatch":
                    requests.put(_run_action(actions, response.action_dispatch))
                elif kind == "outcome":
                    outcome = python_value_pb2.WorkflowOutcome.FromString(
                        response.outcome.payload)
                    if outcome.WhichOneof("outcome") == "exception":
                        raise WorkflowError(outcome.exception.type_id,
                                            from_value(outcome.exception.details))
                    return from_value(outcome.value)
        finally:
            requests.put(_END)
            call.cancel()
        raise RuntimeError("the stream ended without an outcome")


def _run_action(actions, dispatch):
    """The request answering one dispatched action, run with a local function: its result, or
    the exception it raised. A result larger than a message to the bridge may be fails this
    action alone, as ResultEncodingError naming the action, the size and the limit (a worker
    of a node answers the same way), and the run goes on."""
    name = (f"{dispatch.module_name}.{dispatch.action_name}" if dispatch.module_name
            else dispatch.action_name)
    fn = actions.get(name) or actions.get(dispatch.action_name)
    args = python_value_pb2.ActionArguments.FromString(dispatch.arguments)
    kwargs = {a.key: from_value(a.value) for a in args.arguments}
    outcome = python_value_pb2.ActionOutcome()
    try:
        if fn is None:
            raise LookupError(f"no local function for action {name}")
        outcome.value.CopyFrom(to_value(fn(**kwargs)))
    except Exception as e:  # the action's failure is its outcome
        outcome = _failure(type(e).__name__, str(e))
    request = _result_request(dispatch, outcome)
    size = request.ByteSize()
    if size > MESSAGE_LIMIT:
        request = _result_request(dispatch, _failure(
            "ResultEncodingError",
            f"the result of action {name} is {size} bytes once encoded, over the "
            f"{MESSAGE_LIMIT}-byte message limit of the bridge"))
    return request


def _failure(type_id, message):
    outcome = python_value_pb2.ActionOutcome()
    outcome.exception.type_id = type_id
    outcome.exception.details.CopyFrom(to_value(message))
    return outcome


def _result_request(dispatch, outcome):
    return messages_pb2.WorkflowStreamRequest(action_result=messages_pb2.ActionResult(
        metadata=dispatch.metadata, payload=outcome.SerializeToString()))
