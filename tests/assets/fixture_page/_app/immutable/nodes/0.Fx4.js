export default function render(target) { target.textContent = "fixture"; }
