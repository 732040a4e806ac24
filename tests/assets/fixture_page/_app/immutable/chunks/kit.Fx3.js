export function start(app, element) { app.nodes[0]().then((node) => node.default(element)); }
